#pragma once
// File controls that differ between systems: flushing a file to the device,
// reserving space for it, and asking the system not to cache its data.
//
// Each call works on an open file descriptor, blocks until the system has
// answered and returns 0 on success or the system error number on failure;
// none of them logs.

#include <cstdint>
#include <cstdio>

namespace Kobrinth::Platform {

// Flushes the file's data and metadata to the device.
int FullSync(int fd);

// Flushes the file's data (and only the metadata needed to read it back).
int DataSync(int fd);

// Starts writing the given range of the file's data to the device without
// waiting for it (no promise that it is there afterwards: a later FullSync
// or DataSync still makes it so, with less left to do).  0, or the error.
int StartWriteBack(int fd, uint64_t offset, uint64_t length);

// Reserves disk space for the first length bytes of the file, extending its
// size when it is shorter.  With contiguous the system's own reservation is
// asked for first; the portable form is tried when that is refused.
int Preallocate(int fd, uint64_t length, bool contiguous);

// Turns the no-cache advice on or off for the whole file.
int SetNoCache(int fd, bool on);

// Opens (with the open flags given, O_CREAT among them when wanted) a file
// that this program creates or rewrites, possibly in a folder that other
// users may write to: a link at the name is never followed, and what was
// opened must be a regular file owned by this user (when running as root,
// by root or by the user who logged in). Returns the descriptor, or -1 with
// errno set: ELOOP for a link, EPERM for another owner or a file that is
// not regular, or the system's own error. A FIFO at the name never blocks.
// Whatever the creation mask, the file is then writable by its owner only
// (group and other write are taken off after the open).
int OpenOwnedFile(const char* path, int flags, unsigned mode);

// The same as a stdio stream ("r", "w", "a", with "+" and "b" as fopen
// takes them); null with errno set on failure.
std::FILE* OpenOwnedStream(const char* path, const char* mode);

// Flushes the folder that holds path, so that an entry created, renamed or
// removed there survives a power cut. 0 on success, else the error number.
int SyncParentFolder(const char* path);

}  // namespace Kobrinth::Platform
