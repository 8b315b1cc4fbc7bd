// The description of an archive that the data handlers and the repair code
// need, taken from the archive object.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/ArchiveTables.h"
#include "archive/NewFormatTables.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"

namespace Kobrinth::Vexpak {

bool GetArchiveDataInfo(Archive* a, ArchiveDataInfo* out) {
  if (!a || !out) return false;
  out->dataFile = a->file ? a->file->file : nullptr;
  out->sectorSize = a->params.sectorSize;
  out->rawChunkSize = a->header.headerSize == 208 ? a->header.rawChunkSize : 0;
  out->basePosition = a->archiveBase;
  out->handle = a->handle;
  out->flags = a->flags;
  return true;
}

std::string ArchiveName(const Archive* archive) {
  if (!archive) return "";
  return std::string(archive->name, strnlen(archive->name, 1023));
}

namespace {

// The name of a block: the archive's known names, else one of the internal
// files whose hash entry points at it (a scrambled file's key needs it).
std::string NameOfBlock(Archive* a, uint32_t blockIndex) {
  {
    std::lock_guard<Core::Mutex> guard(a->mutex);
    for (const auto& [name, block] : a->knownNames.names)
      if (block == blockIndex && name) return name;
  }
  static const char* const kInternal[] = {"(listfile)", "(attributes)", "(signature)", "(user data)",
                                          "(patch_metadata)"};
  for (const char* name : kInternal) {
    uint32_t block = 0;
    if (FindBlockIndex(a, name, false, &block) && block == blockIndex) return name;
  }
  return "";
}

}  // namespace

bool ReadStoredFileWithHandlers(Archive* a, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out) {
  if (!a || !out || !InitializeTables(a)) return false;
  FileEntry entry;
  if (!ReadBlockEntry(a, blockIndex, &entry)) return false;
  if (entry.fileSize > maxSize || entry.fileSize > UINT32_MAX) return false;
  std::string name = NameOfBlock(a, blockIndex);
  HKFILE h = OpenFileFromArchive(a, a->handle, name.c_str(), entry, blockIndex, 0);
  if (!h) return false;
  bool ok = true;
  try {
    out->assign(size_t(entry.fileSize), 0);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  uint64_t at = 0;
  while (ok && at < entry.fileSize) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(entry.fileSize - at, 1u << 20));
    uint32_t got = 0;
    ok = KFileReadFileAt(h, out->data() + at, at, piece, &got) && got == piece;
    at += piece;
  }
  KFileCloseFile(h);
  if (!ok) out->clear();
  return ok;
}

}  // namespace Kobrinth::Vexpak
