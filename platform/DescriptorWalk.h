#pragma once
// Walking a tree by descriptor, for code that changes what it examined:
// every entry is held by a path-only descriptor opened without following a
// link at its name, so that a mode or owner change reaches exactly the
// entry that was looked at, even when its name is swapped for a link in
// between. And the user database, looked up by user id.
//
// Each call blocks on the system's answer and returns 0 on success or the
// system error number on failure; none of them logs. A HeldEntry belongs to
// one thread at a time.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileStatus.h"

namespace Kobrinth::Platform {

// What a held entry is.
struct HeldStatus {
  EntryKind kind = EntryKind::kOther;
  uint32_t permissions = 0;  // the mode's permission bits (07777)
  uint32_t owner = 0;        // the owner's user id
  uint32_t group = 0;        // the owner's group id
};

class HeldEntry {
 public:
  HeldEntry() = default;
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;
  HeldEntry(HeldEntry&& other) noexcept;
  HeldEntry& operator=(HeldEntry&& other) noexcept;

  // Holds what `path` names; a link at the last name is held as the link
  // itself unless `followLast` (links before the last name are followed).
  int Open(const std::string& path, bool followLast);

  // Holds what the absolute `path` names without following a link at any
  // step, for runs whose changes could reach any file of the computer.
  // ENOENT when a name on the way is missing; ELOOP when a link (or a file)
  // stands on the way or at the last name; EINVAL for a path that is not
  // absolute or holds "..".
  int OpenWithoutLinks(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Looks at the held entry itself (a held link answers kLink).
  int Look(HeldStatus& out) const;

  // Calls `visit` for each entry of the held folder (never "." or ".."),
  // each held, without following a link at its name, while `visit` runs.
  // A name that is gone or cannot be looked at by then is passed over.
  // The names are read first, then visited in the order the system gave.
  // An error when the folder cannot be listed (nothing visited).
  using ChildVisit = std::function<void(const std::string& name, const HeldEntry& child, const HeldStatus& status)>;
  int ForEachChild(const ChildVisit& visit) const;

  // Sets the held entry's permission bits (the entry's own inode, never a
  // name that could have been replaced).
  int SetPermissions(uint32_t permissions) const;

  // Gives the held entry to a user and group (a held link itself, never
  // what it points at).
  int GiveTo(uint32_t owner, uint32_t group) const;

  // The immutable attribute (see ImmutableAttribute.h) of a held file or
  // folder, read or taken off through a reading descriptor of the same
  // inode (the open does not block on a FIFO or become a terminal).
  int GetImmutable(bool& immutable) const;
  int ClearImmutable() const;

 private:
  explicit HeldEntry(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One entry of the user database.
struct UserRecord {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};

// Looks a user id up in the user database (getpwuid_r); false when there is
// no such user, it names no home, or the database cannot be read.
bool LookUpUserId(uint32_t uid, UserRecord& out);

}  // namespace Kobrinth::Platform
