#include "archive/Archive.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/FileControl.h"

#include "archive/StackCapture.h"
#include "archive/ArchiveHooks.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "archive/Listfile.h"
#include "archive/NewFormatTables.h"
#include "archive/StrongSignature.h"

namespace Kobrinth::Vexpak {
namespace {
std::atomic<uint32_t> g_nextSerial{0x80000000u};

void WriteArchiveLogRecord(const Archive* archive) {
  GlobalState& state = GetGlobalState();
  char path[kPathSize];
  {
    std::lock_guard<Core::Mutex> guard(*state.mutex);
    memcpy(path, state.archiveLogFile, sizeof path);
  }
  if (!path[0]) return;
  FILE* log = Kobrinth::Platform::OpenOwnedStream(path, "a");
  if (!log) return;
  fprintf(log, "Deleting archive '%s'\n", archive->name);
  // One line per frame of the releasing thread, this function's own frame
  // left out; the crash reporter's symboliser names them when installed.
  void* frames[kLogStackFrames];
  const uint32_t count = CaptureStack(frames, kLogStackFrames);
  std::unique_ptr<char[]> text(new (std::nothrow) char[Kobrinth::Debug::kStackFrameTextSize]);
  for (uint32_t i = 0; text && i < count; ++i) {
    Kobrinth::Debug::SymbolizeFrame(frames[i], text.get(), Kobrinth::Debug::kStackFrameTextSize);
    fprintf(log, "%s\n", text.get());
  }
  fputs("--------------------------\n", log);
  fclose(log);
}
}  // namespace

Archive::Archive(uint32_t priority_) : serial(static_cast<int32_t>(g_nextSerial.fetch_add(1))), priority(priority_) {}

Archive::~Archive() {
  if (file) {
    // The backup goes only after a save that succeeded; a discarded archive
    // is put back from it now; after a failed save it stays for the next open.
    if (writeCacheBackupMade && !parent) {
      std::string path = GetFileName(file);
      const bool discarded = !flushCallback && saveResult < 0;
      KFileCloseFile(file);
      if (saveResult == 1)
        GetArchiveHooks().deleteWriteCacheBackup(path.c_str());
      else if (discarded)
        GetArchiveHooks().restoreWriteCacheBackup(nullptr, path.c_str());
    } else {
      KFileCloseFile(file);
    }
    file = nullptr;
  }
  DestroyListfile(listfile);
  listfile = nullptr;
  DestroySignatureKey(signatureKey);
  DestroyNewFormatTables(this);
  signatureKey = nullptr;
}

void Archive::TearDown() {
  // Pending changes are written here; a failure is reported by the writer.
  if (flushCallback) saveResult = flushCallback(this) ? 1 : 0;
  if (parent) {
    if (Archive* p = GetArchivePtr(parent, false)) ReleaseArchive(p);
  }
  WriteArchiveLogRecord(this);
  delete this;
}

}  // namespace Kobrinth::Vexpak
