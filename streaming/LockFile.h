#pragma once
// The ".lock" side file of a partial file: the process that holds an
// exclusive advisory lock on it is the one that writes the partial file's
// metadata (bitfield, trailer, ".meta").  The file is empty; its
// modification time is the owner's heartbeat.
//
// There is never more than one owner: a lock is kept only when the locked
// descriptor is still the file at the path (checked after locking), and the
// owner removes the name before it lets go of the lock, so nobody can lock
// a name that is about to disappear.
//
// Calls block only on the disk.  A lock held elsewhere is not an error of
// the caller: CreateLockFile reports it (code 3, severity 2), sets the
// thread's file error to 3 and returns null.

#include <cstdint>
#include <string>

namespace Kobrinth::File {
struct StreamRecord;
}

namespace Kobrinth::Storage {

// Opens (creating) and locks the file at path; null when another process
// (or another open in this process) holds it.
Kobrinth::File::StreamRecord* CreateLockFile(const char* path);

// Sets the file API's lock-on-write-open switch; returns the former value.
uint8_t SetLockOnWriteOpen(uint8_t on);

class LockFile {
 public:
  // An empty lock object: no handle, no path.
  LockFile() = default;
  // Stores path and tries to take the lock.
  explicit LockFile(const std::string& path);
  ~LockFile() { Release(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Moving hands over the handle (the source is left empty).
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;

  bool IsMissing() const { return handle_ == nullptr; }
  // Tries again when the lock is not held; true when held afterwards.
  bool TryAcquire();
  // False while this process holds the lock; otherwise true when the lock
  // file's modification time is more than limit seconds old (or the file is
  // gone).  Taking a stale lock over still needs the advisory lock.
  bool IsStale(uint32_t limit) const;
  // When held, sets the modification time to now.
  void Touch();
  // When held: removes the file's name, then closes (and so unlocks) it.
  void Release();

  const std::string& GetPath() const { return path_; }

 private:
  Kobrinth::File::StreamRecord* handle_ = nullptr;
  std::string path_;
};

}  // namespace Kobrinth::Storage
