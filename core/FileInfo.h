#pragma once
// Records that travel through the file API: the information record of a
// file or directory, the entry a directory walk hands to its callback, the
// parameters of a disk-space reservation, and the open-mode bits.

#include <cstdint>

#include "core/Time.h"

namespace Kobrinth::File {

enum PathType : uint32_t {
    kPathNone = 0,
    kPathFile = 1,  // anything that is not a directory
    kPathDirectory = 2,
};

// Attribute word: 0x20 file, 0x40 directory; SetAttributes reads bit 0 as
// read-only.
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeFile = 0x20;
inline constexpr uint32_t kAttributeDirectory = 0x40;

struct FileInfo {
    const char* name;  // the open file's path; null for a path's information
    uint64_t size;
    uint64_t storedSize;  // plain files: the same as size
    uint32_t attributes;
    Kobrinth::Time::Timestamp time1;  // plain files: modification time
    Kobrinth::Time::Timestamp time2;  // plain files: modification time; set by SetFileTimes
    uint64_t reserved;
    uint32_t pathType;  // PathType
    uint8_t regular;    // path information only: regular file or socket
};

// Open-mode bits of Open and Preallocate.
enum OpenMode : uint32_t {
    kModeRead = 0x0001,
    kModeWrite = 0x0002,        // with locking enabled and without kModeShared: exclusive lock
    kModeShared = 0x0004,       // read access without lock
    kModeWriteNoLock = 0x0008,  // write access without lock; info always refreshed
    kModeNoCache = 0x0040,
    kModeDeleteOnClose = 0x0080,
    kModeTruncate = 0x0100,
    kModeAppend = 0x0200,     // start at the end of the file
    kModeCreate = 0x0400,     // create, truncating an existing file
    kModeCreateNew = 0x0800,  // fail when the file exists
    kModeExisting = 0x1000,   // never create
    kModePreallocateFast = 0x2000,
    kModePreallocateSlow = 0x4000,
    kModeLock = 0x8000,  // this open takes an exclusive, non-blocking lock (whatever the switch says)
};

struct DirectoryEntry {
    const char* directory;  // the walked directory as passed, separators made '/'
    const char* name;
    void* context;
    uint8_t isDirectory;
};

// Directory-walk callback: false stops the walk.
using DirectoryCallback = bool (*)(const DirectoryEntry* entry);

enum PreallocateStatus : uint32_t {
    kPreallocateFailed = 1,
    kPreallocateCreatedOnly = 2,
    kPreallocateWritten = 3,   // reserved by writing, or already long enough
    kPreallocateReserved = 4,  // reserved by the fast method
    kPreallocateCancelled = 5,
};

// Progress of a reservation by writing: bytes reserved so far; false cancels.
using PreallocateProgress = bool (*)(uint64_t reserved, void* context);

struct PreallocateParams {
    uint64_t size = 0;
    uint32_t status = kPreallocateFailed;
    PreallocateProgress progress = nullptr;
    void* context = nullptr;
    uint32_t chunkSize = 1000000;
    uint32_t reserved = 0;
};

}  // namespace Kobrinth::File
