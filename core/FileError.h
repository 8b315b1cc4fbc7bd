#pragma once
// How the file layers record a failure: the file error code (and, where a
// system call failed, its error number) in the calling thread's error
// context, and a text reported at severity 1.  Never fails visibly.

#include <cstdint>

namespace Kobrinth::File {

// Sets the code and reports the formatted text (printf-style, any length).
void Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Also stores systemError as the thread's last system error.
void FailSystem(int32_t code, int32_t systemError, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sets the code only, with no text.
void FailQuiet(int32_t code);

}  // namespace Kobrinth::File
