#pragma once
// File controls that differ between systems: flushing a file to the device,
// reserving space for it, and asking the system not to cache its data.
//
// Each call works on an open file descriptor, blocks until the system has
// answered and returns 0 on success or the system error number on failure;
// none of them logs.

#include <cstdint>

namespace Kobrinth::Platform {

// Flushes the file's data and metadata to the device.
int FullSync(int fd);

// Flushes the file's data (and only the metadata needed to read it back).
int DataSync(int fd);

// Reserves disk space for the first length bytes of the file, extending its
// size when it is shorter.  With contiguous the system's own reservation is
// asked for first; the portable form is tried when that is refused.
int Preallocate(int fd, uint64_t length, bool contiguous);

// Turns the no-cache advice on or off for the whole file.
int SetNoCache(int fd, bool on);

}  // namespace Kobrinth::Platform
