/*
 * Keeps a side copy of an archive's header and closing region, and puts it back after an
 * interrupted save. CreateWriteCacheBackup copies both regions, hashes them as read back from the
 * new file, and flushes file and folder before it marks the backup as made under writeMutex.
 * RestoreWriteCacheBackup checks size, MD5 and region positions before it writes to the archive,
 * then copies, cuts and flushes. It deletes an applied backup only after that, so a restore that
 * stops halfway can be run again from the start.
 */
#include "platform/FileControl.h"
#include "archive/WriteCacheBackup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "archive/ArchiveTables.h"
#include "archive/FreeSpace.h"
#include "archive/IOLayer.h"
#include "archive/LittleEndian.h"
#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

using Kobrinth::File::StreamRecord;

constexpr uint32_t kCopyPiece = 1u << 20;
constexpr uint32_t kModeCreateBackup = 0xC03;  // read, write, create, fail when it exists
constexpr uint32_t kModeReadExisting = 0x1001;
constexpr uint32_t kModeReadWriteExisting = 0x1003;

// Atomic, so the hook can be set on one thread while another is saving.
std::atomic<SaveStepHook> g_stepHook{nullptr};

// Gives the number of bytes copied as region 1; version 3 and anything above it take the full 208.
uint32_t HeaderRegionSize(uint16_t version) {
  switch (version) {
    case 0: return 32;
    case 1: return 44;
    case 2: return 68;
    default: return 208;
  }
}

bool WriteAll(StreamRecord* f, const void* buffer, uint64_t position, uint32_t size) {
  uint32_t done = size;
  return Kobrinth::File::WriteAt(f, buffer, int64_t(position), &done, 0) && done == size;
}

bool ReadAll(StreamRecord* f, void* buffer, uint64_t position, uint32_t size) {
  uint32_t got = size;
  return Kobrinth::File::ReadAt(f, buffer, int64_t(position), &got, 0) && got == size;
}

// Region bytes read through the archive's file (header-relative positions).
bool CopyFromArchive(HKFILE archiveFile, uint64_t position, StreamRecord* backup, uint64_t at, uint64_t size) {
  // The buffer is at most 1 MiB, so large regions are copied in pieces. A size of 0 copies nothing
  // and succeeds.
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(size, kCopyPiece)));
  for (uint64_t done = 0; done < size;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kCopyPiece, size - done));
    uint32_t got = 0;
    if (!KFileReadFileAt(archiveFile, buffer.data(), position + done, n, &got) || got != n) return false;
    if (!WriteAll(backup, buffer.data(), at + done, n)) return false;
    done += n;
  }
  return true;
}

// The ranges (position, stored length) of the blocks not in use, neighbours joined.
std::vector<std::pair<uint64_t, uint64_t>> FreeRangesNow(Archive* a) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint32_t C = ArchiveRawChunkSize(a);
  // Entries without a position or without stored bytes occupy no room and are left out.
  for (const FileEntry& e : a->fileEntries)
    if (!(e.flags & KFILE_BLOCK_IN_USE) && e.position != UINT64_MAX && e.compressedSize > 0)
      ranges.emplace_back(e.position, StoredSizeOf(e.compressedSize, C));
  // Joining compares a range only with the one before it, so the ranges must be in order of
  // position.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  // Only ranges that touch exactly are joined: (100, 50) and (150, 20) become (100, 70), while
  // (200, 10) stays on its own.
  for (const auto& r : ranges) {
    if (!joined.empty() && joined.back().first + joined.back().second == r.first)
      joined.back().second += r.second;
    else
      joined.push_back(r);
  }
  return joined;
}

}  // namespace

void SetSaveStepHook(SaveStepHook hook) { g_stepHook.store(hook); }
void SaveStep(const char* step) {
  // The pointer is loaded once, so a hook cleared by another thread between the test and the call
  // cannot lead to a null call.
  if (SaveStepHook hook = g_stepHook.load()) hook(step);
}

std::string GetWriteCacheBackupPath(const char* archivePath) {
  return std::string(archivePath ? archivePath : "") + ".writeCacheBackup";
}

bool CanBackUpWriteCache(Archive* a) {
  if (!a || !a->file || a->parent || a->flushCallback || !(a->flags & 0x10)) return false;
  // The backup's path is built from this name, so a file without one cannot have a backup.
  const char* name = GetFileName(a->file);
  return name && *name;
}

// Starts from the archive end and only moves down. With an end of 9000, a listfile at 7000 and
// attributes at 7400, the result is 7000, and everything from there to the end is kept.
uint64_t ProtectedRegionStart(Archive* a) {
  uint64_t start = a->archiveEnd - a->archiveBase;
  if (!a->tablesLoaded.load()) return start;  // a new archive: nothing stored yet
  for (const char* special : {"(attributes)", "(listfile)", "(signature)"}) {
    int64_t p = GetFilePosition(a, special);
    if (p != kPositionNotFound && p >= 0 && uint64_t(p) < start) start = uint64_t(p);
  }
  return start;
}

// Stops at the first failed or short piece, which leaves the destination partly written; the
// caller must keep the source until this returns true.
bool CopyRange(StreamRecord* source, uint64_t from, StreamRecord* destination, uint64_t to, uint64_t size) {
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(std::max<uint64_t>(size, 4096), kCopyPiece)));
  for (uint64_t done = 0; done < size;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kCopyPiece, size - done));
    if (!ReadAll(source, buffer.data(), from + done, n) || !WriteAll(destination, buffer.data(), to + done, n))
      return false;
    done += n;
  }
  return true;
}

// Reads from position 0 whatever was read before; for n = 0 the result is the MD5 of no bytes.
bool HashFilePrefix(StreamRecord* f, uint64_t n, uint8_t md5[16]) {
  Kobrinth::MD5::Context context;
  Kobrinth::MD5::Init(&context);
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(std::max<uint64_t>(n, 1), kCopyPiece)));
  for (uint64_t done = 0; done < n;) {
    const uint32_t k = uint32_t(std::min<uint64_t>(kCopyPiece, n - done));
    if (!ReadAll(f, buffer.data(), done, k)) return false;
    Kobrinth::MD5::Update(&context, buffer.data(), k);
    done += k;
  }
  Kobrinth::MD5::Final(&context, md5);
  return true;
}

// Lays the file out as header, region 1, region 2, MD5. With size1 = 208 and size2 = 3000, the
// regions start at 24 and 232 and the MD5 at 3232, which makes 3248 bytes. Must run before the
// archive is changed, since it copies what the archive holds now.
bool CreateWriteCacheBackup(Archive* a) {
  if (!CanBackUpWriteCache(a)) return false;
  const std::string path = GetWriteCacheBackupPath(GetFileName(a->file));
  const uint32_t size1 = HeaderRegionSize(a->header.version);
  const uint64_t end = a->archiveEnd - a->archiveBase;
  const uint64_t start = std::min(ProtectedRegionStart(a), end);
  const uint64_t size2 = end - start;
  // The size is stored in 32 bits, and the restore refuses files of 4 GiB or more. The margin of
  // 64 covers the 24-byte header and the 16-byte MD5.
  if (size2 > UINT32_MAX - size1 - 64) return false;
  StreamRecord* backup = nullptr;
  // The create mode fails when the file exists, so a backup left by an earlier process is neither
  // overwritten nor deleted here.
  if (!Kobrinth::File::Open(path.c_str(), kModeCreateBackup, &backup) || !backup) return false;
  uint8_t header[kBackupHeaderSize];
  // Stored positions include the archive base because the restore writes through a plain file; the
  // copies below use header-relative positions instead.
  Put64(header, a->archiveBase);
  Put32(header + 8, size1);
  Put64(header + 12, a->archiveBase + start);
  Put32(header + 20, uint32_t(size2));
  uint8_t md5[16];
  const uint64_t prefix = kBackupHeaderSize + uint64_t(size1) + size2;
  // The header is written after the regions but before the hash, which has to cover it. The chain
  // stops at the first failure, and the partial file is deleted below.
  bool ok = CopyFromArchive(a->file, 0, backup, kBackupHeaderSize, size1) &&
            CopyFromArchive(a->file, start, backup, kBackupHeaderSize + size1, size2) &&
            WriteAll(backup, header, 0, kBackupHeaderSize) && HashFilePrefix(backup, prefix, md5) &&
            WriteAll(backup, md5, prefix, 16) &&
            // On disk before the archive's magic is cleared.
            Kobrinth::File::Flush(backup);
  Kobrinth::File::Close(backup);
  // The backup's name must be on disk too before the magic goes, or a power
  // cut leaves a synced file that no folder lists.
  ok = ok && Kobrinth::Platform::SyncParentFolder(path.c_str()) == 0;
  if (!ok) {
    Kobrinth::File::Delete(path.c_str());
    return false;
  }
  {
    // The flag, the region start and the free ranges change together under the write mutex, so a
    // thread holding it sees all of them or none.
    std::lock_guard<Core::Mutex> guard(a->writeMutex);
    a->writeCacheBackupMade = true;
    a->backupProtectedStart = start;
    a->backupFreeRanges = FreeRangesNow(a);
  }
  SaveStep("backup synced");
  return true;
}

bool RestoreWriteCacheBackup(HKFILE openFile, const char* archivePath) {
  if (!archivePath || !*archivePath) return false;
  const std::string path = GetWriteCacheBackupPath(archivePath);
  if (Kobrinth::File::GetPathType(path.c_str()) == Kobrinth::File::kPathNone) return false;
  StreamRecord* backup = nullptr;
  bool valid = Kobrinth::File::Open(path.c_str(), kModeReadExisting, &backup) && backup;
  uint8_t header[kBackupHeaderSize] = {};
  uint64_t position1 = 0, position2 = 0;
  uint32_t size1 = 0, size2 = 0;
  if (valid) valid = ReadAll(backup, header, 0, kBackupHeaderSize);
  if (valid) {
    position1 = Get64(header);
    size1 = Get32(header + 8);
    position2 = Get64(header + 12);
    size2 = Get32(header + 20);
    Kobrinth::File::FileInfo info{};
    // The 40 bytes are the 24-byte header and the 16-byte MD5. An exact match rules out truncated
    // files, and the 2^62 limits keep the sums of position and size below from overflowing a
    // signed 64-bit value.
    const uint64_t expected = uint64_t(size1) + size2 + 40;
    valid = Kobrinth::File::GetFileInfo(backup, &info) && info.size == expected && expected < (1ull << 32) &&
            position2 < (1ull << 62) && position1 < (1ull << 62);
  }
  if (valid) {
    const uint64_t prefix = kBackupHeaderSize + uint64_t(size1) + size2;
    uint8_t stored[16], computed[16];
    valid = ReadAll(backup, stored, prefix, 16) && HashFilePrefix(backup, prefix, computed) &&
            memcmp(stored, computed, 16) == 0;
  }
  bool applied = false;
  if (valid) {
    // Written through a read-write open of its own: the caller's handle may
    // be read-only.
    StreamRecord* archive = nullptr;
    if (Kobrinth::File::Open(archivePath, kModeReadWriteExisting, &archive) && archive) {
      // The regions were taken from inside the archive, and a save only
      // grows it: a region that starts past its end is not this archive's
      // (applied, it would leave a sparse file of any size).
      Kobrinth::File::FileInfo info{};
      const bool sized = Kobrinth::File::GetFileInfo(archive, &info);
      // Region 1 must lie wholly inside the file, while region 2 may start exactly at its end.
      if (sized && (position1 + size1 > info.size || position2 > info.size)) valid = false;
      if (!sized) {
        Kobrinth::File::Close(archive);  // not applied now; the backup stays for the next open
        archive = nullptr;
      }
    }
    if (valid && archive) {
      // Region 2 follows region 1 in the backup, hence the offset of 24 + size1. The header is
      // written last, once the region behind it is back.
      applied = CopyRange(backup, kBackupHeaderSize + uint64_t(size1), archive, position2, size2) &&
                CopyRange(backup, kBackupHeaderSize, archive, position1, size1);
      if (applied) SaveStep("restore copied");
      // Region 2 ended at the archive end, so this drops what was appended later: a region at 7000
      // of 2000 bytes cuts the file to 9000.
      applied = applied && Kobrinth::File::SetEndOfFile(archive, int64_t(position2 + size2), 0);
      if (applied) SaveStep("restore truncated");
      applied = applied && Kobrinth::File::Flush(archive);
    }
    if (archive) Kobrinth::File::Close(archive);
  }
  if (backup) Kobrinth::File::Close(backup);
  // An invalid backup is never applied; a valid one goes only once it is
  // wholly back in the archive.
  if (!valid || applied) {
    Kobrinth::File::Delete(path.c_str());
    Kobrinth::Platform::SyncParentFolder(path.c_str());
  }
  if (applied && openFile) SendFileOperation(openFile, System_Vexpak::IO_OP_REOPEN);
  return applied;
}

void DeleteWriteCacheBackup(const char* archivePath) {
  if (!archivePath || !*archivePath) return;
  const std::string path = GetWriteCacheBackupPath(archivePath);
  // Without a backup there is no name to remove, and the folder sync is spared.
  if (Kobrinth::File::GetPathType(path.c_str()) == Kobrinth::File::kPathNone) return;
  // Once the save has succeeded the backup must stay gone: a power cut that
  // brought its name back would restore it over the newer archive.
  if (Kobrinth::File::Delete(path.c_str())) Kobrinth::Platform::SyncParentFolder(path.c_str());
}

}  // namespace Kobrinth::Vexpak
