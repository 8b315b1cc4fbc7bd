#pragma once
// The system's own name of a thread (what ps, top, gdb and /proc show).
// The kernel keeps at most 15 characters, and refuses a longer name
// outright, so a thread whose program name is longer gets a short form:
// the program's name stays in the thread's record and in the logs.
//
// Neither call blocks, allocates or fails visibly; a name the system does
// not take leaves the thread with the name it had.

#include <stddef.h>

namespace Kobrinth::Platform {

// The longest name the system keeps for a thread (without the NUL).
inline constexpr size_t kSystemThreadNameLength = 15;

// The system's form of `name` into buffer (at most `size` - 1 and never more
// than 15 characters): a name that fits stays as it is; the program's known
// long names have a fixed short form; any other loses a leading "Kobrinth ",
// then its word "Thread" while it is still too long, and is then cut at the
// last word end that fits.
void SystemThreadName(const char* name, char* buffer, size_t size);

// Gives the calling thread the system's form of `name` ("" or null: no change).
void NameCurrentThread(const char* name);

}  // namespace Kobrinth::Platform
