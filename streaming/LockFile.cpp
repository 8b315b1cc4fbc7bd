#include "streaming/LockFile.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/String.h"
#include "core/Time.h"

namespace Kobrinth::Storage {
namespace {

// Read-write, created when missing but never truncated (a link planted at
// the name is refused by the layer), and locked by this open itself.
constexpr uint32_t kLockOpenMode = Kobrinth::File::kModeRead | Kobrinth::File::kModeWrite | Kobrinth::File::kModeLock;
constexpr int kLockAttempts = 3;

// The locked descriptor must still be the file that the path names: an
// owner that released the lock has removed the name first, and a lock on a
// removed file would let two processes think they own the path.
bool IsSameFileAsPath(const Kobrinth::File::StreamRecord* record, const char* path) {
  struct stat open {
  }, named{};
  if (::fstat(record->descriptor, &open) != 0) return false;
  std::string name(path);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (::stat(name.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

uint8_t SetLockOnWriteOpen(uint8_t on) { return Kobrinth::File::SetLockingEnabled(on); }

Kobrinth::File::StreamRecord* CreateLockFile(const char* path) {
  using namespace Kobrinth::File;
  if (!path || !*path) return nullptr;
  LayerRef below;
  AcquireStackBelowStreaming(below);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    StreamRecord* record = nullptr;
    const bool opened = OpenOnStack(&below, path, kLockOpenMode, &record);
    if (!opened) break;  // held elsewhere, or the folder is not writable
    if (IsSameFileAsPath(record, path)) return record;
    // The owner removed the name while we were locking: try the new file.
    Close(record);
  }
  char text[1024];
  Kobrinth::String::Format(text, "%s - Fail to create lock: %s", "CreateLockFile", path);
  Kobrinth::Debug::ReportError(3, text, 2);
  SetLastError(3);
  return nullptr;
}

LockFile::LockFile(const std::string& path) : path_(path) { handle_ = CreateLockFile(path_.c_str()); }

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool LockFile::TryAcquire() {
  if (!handle_ && !path_.empty()) handle_ = CreateLockFile(path_.c_str());
  return handle_ != nullptr;
}

bool LockFile::IsStale(uint32_t limit) const {
  if (handle_) return false;
  if (path_.empty()) return false;
  Kobrinth::File::FileInfo info{};
  if (!Kobrinth::File::GetPathInfo(path_.c_str(), &info)) return true;  // nobody's heartbeat left
  constexpr int64_t kUnit = 1000000000;                                 // seconds
  const uint32_t now = static_cast<uint32_t>(Kobrinth::Time::Now() / kUnit);
  const uint32_t then = static_cast<uint32_t>(info.time2 / kUnit);
  return static_cast<uint32_t>(now - then) > limit;
}

void LockFile::Touch() {
  if (handle_) Kobrinth::File::SetFileTimes(handle_, Kobrinth::Time::Now());
}

void LockFile::Release() {
  if (!handle_) return;
  // The name goes first: as long as we hold the lock nobody else can own
  // this file, and once it is unlinked nobody can lock it under the path.
  Kobrinth::File::Delete(path_.c_str());
  Kobrinth::File::Close(handle_);
  handle_ = nullptr;
}

}  // namespace Kobrinth::Storage
