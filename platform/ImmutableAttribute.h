#pragma once
// The file's immutable attribute (a file that nobody may change, rename or
// remove until it is taken off; only root can set or clear it).
//
// Each call works on a descriptor opened for reading (a path-only
// descriptor cannot carry the request), blocks on the system's answer and
// returns 0 on success or the system error number on failure (ENOTTY or
// EOPNOTSUPP where the file system keeps no such attribute); none of them
// logs.

namespace Kobrinth::Platform {

// Sets `immutable` to whether the attribute is on; left alone on failure.
int GetImmutableAttribute(int fd, bool& immutable);

// Takes the attribute off, keeping the file's other attributes as they are.
int ClearImmutableAttribute(int fd);

}  // namespace Kobrinth::Platform
