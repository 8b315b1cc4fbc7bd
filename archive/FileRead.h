#pragma once
// Reading open files: sequential reads with a bounded retry that may first
// repair the file's stored range, reads at an explicit offset, and
// whole-file loads into a new buffer.
//
// Calls block while the IO stack reads; KFileReadFile also sleeps between
// repeated reads (100, 200, 500, 1000, 1000 ms through the retry clock).
// Failures are false results with the process-wide last error and a report
// in the calling thread's error context.

#include <cstdint>

#include "archive/FileOpen.h"

// Reads from the file's position and advances it by the bytes read.  At or
// after the end: last error 38, true with 0 bytes when bytesRead is given,
// else false.  A read inside the file that returns fewer bytes than asked
// and than remain before the end is a failure.
bool KFileReadFile(HKFILE file, void* buffer, uint32_t count, uint32_t* bytesRead);
// Opens, reads the whole file into a new heap buffer of size + extra bytes
// (the extra bytes zero), closes.  Fails unless exactly the logical size was
// read and it fits in 32 bits.  Release with KFileUnloadFile.
bool KFileLoadFile(HKARCHIVE archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t openFlags);
bool KFileUnloadFile(void* buffer);

namespace Kobrinth::Vexpak {

// Whether a failed read may be repeated, after trying to repair the file
// (mark its stored range remote, or purge it from its cache archive).  May
// exchange the file object behind the handle.
bool CheckPatchChain(HKFILE file);

// The retry waits; tests install a clock that records them instead.
using RetrySleep = void (*)(uint32_t milliseconds);
void SetRetrySleep(RetrySleep sleep);  // null: Kobrinth::Thread::Sleep

inline constexpr uint32_t kRetryWaitsMs[5] = {100, 200, 500, 1000, 1000};

}  // namespace Kobrinth::Vexpak
