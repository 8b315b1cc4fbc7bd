#include "archive/ArchiveHooks.h"

#include "archive/Archive.h"
#include "archive/Compression.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {
namespace {

bool WriteChangesNotYet(Archive* archive) {
  Report(0, Core::kSeverityArchive, "WriteArchiveChanges - not available yet - %s", archive ? archive->name : "");
  return false;
}

bool CreateBackupNotYet(Archive* archive) {
  Report(0, Core::kSeverityArchive, "CreateWriteCacheBackup - not available yet - %s", archive ? archive->name : "");
  return false;
}

bool NoBackupToRestore(HKFILERecord*, const char*) { return true; }
void NoBackupToDelete(const char*) {}
bool NoFreeSpaceMap(Archive*) { return true; }
bool NoNewFormatTables(Archive*) { return false; }
bool NoHeaderRepairV3(HKFILERecord*, uint8_t*, uint64_t, uint32_t) { return false; }
bool NoHeaderRepair(HKFILERecord*, uint64_t, uint32_t) { return false; }
bool NoTableRepair(Archive*, uint8_t*, uint64_t, uint32_t, const uint8_t*) { return false; }

// Stored files and one-piece compressed files; sectored and scrambled files
// need the data handlers.
bool ReadPlainStoredFile(Archive* a, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out) {
  if (!a || !a->file || blockIndex >= a->fileEntries.size()) return false;
  const FileEntry e = a->fileEntries[blockIndex];
  const uint64_t F = KFileGetFileSize(a->file);
  if (e.fileSize > maxSize || e.fileSize > UINT32_MAX || e.position > F || e.compressedSize > F - e.position) return false;
  const uint32_t compression = e.flags & KFILE_BLOCK_COMPRESSION_MASK;
  const bool onePieceCompressed = compression == KFILE_BLOCK_COMPRESSED && (e.flags & KFILE_BLOCK_ONE_PIECE);
  if ((e.flags & KFILE_BLOCK_SCRAMBLE_MASK) || (compression && !onePieceCompressed)) {
    Report(0, Core::kSeverityArchive, "ReadStoredFile - block %u: sectored or scrambled files are not readable yet - %s",
           blockIndex, a->name);
    return false;
  }
  if (!compression && e.compressedSize != e.fileSize) return false;
  if (compression && e.compressedSize > e.fileSize) return false;
  std::vector<uint8_t> stored(e.compressedSize);
  uint32_t got = 0;
  if (e.compressedSize &&
      (!KFileReadFileAt(a->file, stored.data(), e.position, uint32_t(e.compressedSize), &got) || got != e.compressedSize))
    return false;
  if (!compression) {
    out->swap(stored);
    return true;
  }
  out->assign(e.fileSize, 0);
  uint32_t produced = uint32_t(e.fileSize);
  if (e.fileSize && (!System_KComp::Decompress(out->data(), &produced, stored.data(), uint32_t(e.compressedSize)) ||
                     produced != e.fileSize))
    return false;
  return true;
}

ArchiveHooks Defaults() {
  return ArchiveHooks{WriteChangesNotYet, CreateBackupNotYet, NoBackupToRestore, NoBackupToDelete,
                      NoFreeSpaceMap,     NoNewFormatTables,  NoHeaderRepairV3,  NoHeaderRepair,
                      NoTableRepair,      ReadPlainStoredFile};
}

ArchiveHooks g_hooks = Defaults();

}  // namespace

ArchiveHooks& GetArchiveHooks() { return g_hooks; }
void ResetArchiveHooks() { g_hooks = Defaults(); }

}  // namespace Kobrinth::Vexpak
