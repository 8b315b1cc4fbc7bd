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

// Bytes the UTF-8 form of a UTF-16 text needs, without the terminator
// (srcCount -1: up to the 0 unit).
int32_t UTF16ToUTF8Length(const uint16_t* src, int32_t srcCount);

// Units the UTF-16 form of a zero-terminated UTF-8 text needs, without the
// terminator. A malformed byte counts as one U+FFFD.
int32_t UTF8ToUTF16Length(const char* src);

// Converts UTF-8 to UTF-16 in dst (dstSize units) with the result rules of
// ConvertUTF16ToUTF8 (n > 0: units the next character needs). A malformed
// byte becomes U+FFFD. unitsWritten (counting a written terminator) and
// bytesConsumed are optional.
int32_t ConvertUTF8ToUTF16(uint16_t* dst, int32_t dstSize, const char* src, int32_t srcCount,
                           int32_t* unitsWritten = nullptr, int32_t* bytesConsumed = nullptr);

// Copies src into dst (dstSize bytes); when src has more than maxChars
// characters, its middle is replaced by "..." so that the copy has maxChars
// characters (at least the dots). Characters are never split. Returns the
// bytes written without the terminator.
int32_t EllipsizeUTF8(const char* src, char* dst, int32_t dstSize, int32_t maxChars);

// A UTF-16 copy of a UTF-8 text that keeps up to 299 units in its own area
// and longer texts in a heap block of exactly their size. Not thread-safe.
struct WideSmallString {
    static constexpr uint32_t kInlineUnits = 300;

    uint32_t size = 1;            // units including the terminator
    uint16_t* data = inlineArea;  // inlineArea or a heap block
    uint16_t inlineArea[kInlineUnits] = {};

    WideSmallString() = default;
    explicit WideSmallString(const char* utf8) { Assign(*this, utf8); }
    ~WideSmallString();
    WideSmallString(const WideSmallString&) = delete;
    WideSmallString& operator=(const WideSmallString&) = delete;

    // Stores the UTF-16 form of utf8 (null counts as ""). When the heap has
    // no block to give, the text is cut to what fits inline.
    static void Assign(WideSmallString& holder, const char* utf8);
};

}  // namespace Kobrinth::Unicode
