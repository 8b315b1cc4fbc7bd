#pragma once
// UTF-16 to UTF-8 conversion and small UTF-8 helpers over caller buffers.
// No call allocates or blocks; results tell what happened.

#include <cstdint>

namespace Kobrinth::Unicode {

// Converts UTF-16 units to UTF-8 in dst (dstSize bytes). srcCount -1 reads up
// to the terminating 0 unit. A high surrogate followed by a low one becomes
// one code point; an unpaired surrogate is encoded like any code point.
// Returns 0 when the whole text including its terminator was written; n > 0
// when the next character (n bytes, 1 for the terminator) did not fit; -1
// when the input ended (srcCount used up, or a high surrogate last) before a
// terminator. When it stops early, dst is still terminated if a byte is left.
// bytesWritten (counting a written terminator) and unitsConsumed are optional.
int32_t ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src, int32_t srcCount,
                           int32_t* bytesWritten = nullptr, int32_t* unitsConsumed = nullptr);

// Bytes of the UTF-8 encoding of a code point (1 to 4).
int32_t UTF8SequenceLength(uint32_t codePoint);

// Writes the UTF-8 form of codePoint into dst (room bytes); returns the bytes
// written, 0 when it does not fit.
int32_t EncodeUTF8Char(uint32_t codePoint, char* dst, int32_t room);

// Decodes one UTF-8 character from src (at most available bytes) into
// codePoint; returns the bytes it took, 0 at the end or on a malformed
// sequence (codePoint then holds the first byte).
int32_t DecodeUTF8Char(const char* src, int32_t available, uint32_t* codePoint);

// Number of characters of a zero-terminated UTF-8 text (0 for null).
int32_t CountUTF8Chars(const char* text);

}  // namespace Kobrinth::Unicode
