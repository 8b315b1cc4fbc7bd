#pragma once
// The bottom layer of the file stack: PosixOperations (declared in
// core/FileLayer.h) carries out each operation with POSIX calls.  It owns
// the open-file records of plain files and turns every '\' of a path into
// '/' before the path reaches the system.  Failures leave the codes listed
// in core/FileLayer.h and a text at severity 1 in the thread's error
// context.  Every call blocks for the system calls it makes.
//
// New files are created 0644 and new folders 0755 (01777 for a folder
// created with full permissions), set explicitly whatever the process's
// file-creation mask; the mask is never changed.

#include <cstdint>
#include <string>

#include "core/FileInfo.h"
#include "core/FileLayer.h"

namespace Kobrinth::Posix {

// The path with every '\' turned into '/' (no length limit).
std::string ConvertPath(const char* path);

// Seconds since 1970 <-> Timestamp (the reverse truncates and clamps to the
// signed 32-bit range).
Kobrinth::Time::Timestamp FromPosixTime(int64_t seconds);
int64_t ToPosixTime(Kobrinth::Time::Timestamp value);

// Root length of a path: 0 relative, 1 under '/', or up to and including
// the separator after the volume name for "/Volumes/<name>/...".
uint32_t RootLength(const char* path);

// Folds "./", "<name>/../" and doubled separators out of a '/' path; a
// final "/." loses its dot.
void FoldPath(std::string& text);

// Creates one directory level (0755, or 01777 with full permissions, when missing;
// as root handed to the login user).  True when the path is a directory.
bool MakeDirectoryLevel(const std::string& path, bool fullPermissions);
void ChownToLoginUser(const std::string& path);

// Space reservation on an open POSIX record.  Fast: the system's own
// reservation (as root only); slow: zeros written through the whole stack.
bool PreallocateFast(Kobrinth::File::StreamRecord* record, Kobrinth::File::PreallocateParams* params);
bool PreallocateSlow(Kobrinth::File::StreamRecord* record, Kobrinth::File::PreallocateParams* params);

}  // namespace Kobrinth::Posix
