#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding) into caller buffers.
// No call allocates or blocks; failures come back as false.

#include <cstdint>

namespace Kobrinth::Base64 {

// Writes exactly (length + 2) / 3 * 4 characters (no terminator) into text
// and stores that count in *capacity. False, with nothing written and
// *capacity 0, when *capacity is smaller than that.
bool Encode(char* text, uint32_t* capacity, const void* data, uint32_t length);

// Decodes length characters into bytes and stores the byte count in
// *capacity. False when length is not a multiple of 4, when *capacity is
// below length * 3 / 4, or on a character outside the alphabet; *capacity
// then holds the bytes produced so far. Decoding ends after the first group
// that carries '=' padding.
bool Decode(void* bytes, uint32_t* capacity, const char* text, uint32_t length);

}  // namespace Kobrinth::Base64
