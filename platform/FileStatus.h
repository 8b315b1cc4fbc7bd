#pragma once
// What a path names, as the system reports it. Each call blocks on one
// system call; a path that cannot be looked at (missing, no permission)
// answers false, or its error number where the call returns one. None of
// them logs.

#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

// True when `path` names a folder; a link to one counts (it is followed).
bool IsFolder(const std::string& path);

// True when `path` names a regular file; a link to one counts (it is followed).
bool IsRegularFile(const std::string& path);

// What kind of entry a name is, a link being a kind of its own.
enum class EntryKind { kFile, kFolder, kLink, kOther };

// The kind a file mode (st_mode) names.
EntryKind KindOfMode(uint32_t mode);

struct EntryStatus {
  EntryKind kind = EntryKind::kOther;
  uint32_t permissions = 0;  // the mode's permission bits (07777)
  uint32_t owner = 0;        // the owner's user id
};

// Looks at the entry that `path` names, without following a link at the
// name (a link answers kLink). 0, or the system's error number (ENOENT for
// a missing name); `out` is written only on success.
int LookAtEntry(const std::string& path, EntryStatus& out);

// Looks at what `path` leads to, following links on the way and at the
// name (a link that leads nowhere answers ENOENT); never kLink. 0, or the
// system's error number; `out` is written only on success.
int LookAtTarget(const std::string& path, EntryStatus& out);

// The absolute path of what `path` leads to, every link, "." and ".."
// resolved; "" when it leads nowhere or cannot be resolved.
std::string RealPath(const std::string& path);

// Ways of using a path, to be combined with |.
enum UseRights : uint32_t { kMayRead = 1, kMayWrite = 2, kMaySearch = 4 };

// True when the process may use `path` in every one of the ways asked for,
// as the system checks them for the user and group that started it (not
// raised ones; root may read and write anything, and search or run what
// has any execute bit). False for a missing path.
bool MayUse(const std::string& path, uint32_t rights);

}  // namespace Kobrinth::Platform
