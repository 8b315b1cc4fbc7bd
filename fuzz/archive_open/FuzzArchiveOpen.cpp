// Fuzz target of the archive reader: opens an archive held in memory from
// the input bytes (plainly and in compact mode), then opens and reads every
// file it has, by the names that the enumerator finds (also as whole-file
// loads) and by every block entry of its tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/ArchiveHooks.h"
#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "archive/MemoryLayer.h"

namespace {

using namespace Kobrinth::Vexpak;

constexpr uint32_t kMaxReadPerFile = 1u << 20;

void NoSleep(uint32_t) {}

void ReadAll(HKFILE h) {
  static std::vector<uint8_t> buffer(65536);
  uint64_t size = KFileGetFileSize(h);
  uint64_t limit = size < kMaxReadPerFile ? size : kMaxReadPerFile;
  // Whole reads, then odd ranges through the sector cache.
  for (uint64_t at = 0; at < limit; at += buffer.size()) {
    uint32_t got = 0;
    KFileSetFilePosition(h, at);
    if (!KFileReadFile(h, buffer.data(), uint32_t(buffer.size()), &got)) break;
  }
  const uint64_t offsets[] = {1, 4095, 4097, size > 7 ? size - 7 : 0};
  for (uint64_t at : offsets) {
    if (at >= size) continue;
    uint32_t got = 0;
    KFileReadFileAt(h, buffer.data(), at, 5000, &got);
  }
  uint64_t offset = 3;
  uint32_t length = 10000;
  GetFilePhysicalSpan(h, &offset, &length, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetRetrySleep(NoSleep);
    // Internal files are read through the data handlers, as the library does.
    GetArchiveHooks().readStoredFile = ReadStoredFileWithHandlers;
    return true;
  }();
  (void)once;
  if (size > (8u << 20)) return 0;
  MemoryBuffer memory;
  memory.size = static_cast<uint32_t>(size);
  memory.bytes = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(memory.bytes, data, size);
  FileObject* f = AllocateFileObject();
  f->ioStack = System_Vexpak::IOStackManager::GetStack(System_Vexpak::IO_LAYER_MEMORY);
  System_Vexpak::IORequest r;
  r.operation = System_Vexpak::IO_OP_OPEN;
  r.file = f;
  r.buffer = reinterpret_cast<uint8_t*>(&memory);
  if (!System_Vexpak::SendRequest(f->ioStack, &r)) {
    delete f;
    free(memory.bytes);
    return 0;
  }
  HKFILE file = MakeFileRecord(f);
  // The plain open and the compact one (new-format tables when present).
  for (uint32_t openFlags : {0u, 0x400u}) {
    HKARCHIVE archive = 0;
    if (KFileOpenArchiveFromFile(file, "fuzz.vxp", 0, openFlags, &archive)) {
      Enumerator* e = nullptr;
      if (KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_FILES | KFILE_ENUM_RECURSIVE, &e)) {
        char name[1024];
        for (int i = 0; i < 64; ++i) {
          int kind = KFileEnumeratorNext(e, name, sizeof name);
          if (kind != KFILE_ENUM_FILE) {
            if (kind == KFILE_ENUM_DONE || kind == KFILE_ENUM_DONE_NO_LISTFILE) break;
            continue;
          }
          HKFILE h = nullptr;
          if (KFileOpenFile(archive, name, 0, &h)) {
            ReadAll(h);
            KFileCloseFile(h);
          }
          // The whole-file load, whatever size the block table declares.
          void* loaded = nullptr;
          uint32_t loadedSize = 0;
          if (KFileLoadFile(archive, name, &loaded, &loadedSize, 1, 0)) KFileUnloadFile(loaded);
        }
        KFileCloseEnumerator(e);
      }
      // Every block entry, whatever its name.
      if (Archive* a = GetArchivePtr(archive, true)) {
        uint32_t count = KFileGetArchiveBlockCount(archive);
        for (uint32_t i = 0; i < count && i < 64; ++i) {
          FileEntry entry = GetBlockEntry(a, i);
          if (!(entry.flags & KFILE_BLOCK_IN_USE)) continue;
          for (uint32_t flags : {0u, 0x400u, 0x800u}) {
            HKFILE h = OpenFileFromArchive(a, archive, "fuzz\\entry.bin", entry, i, flags);
            if (!h) continue;
            ReadAll(h);
            KFileCloseFile(h);
          }
        }
        ReleaseArchive(a);
      }
      KFileCloseArchive(archive);
    }
  }
  KFileCloseFile(file);
  free(memory.bytes);
  Core::ClearErrorReports();
  return 0;
}
