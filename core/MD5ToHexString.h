#pragma once
// Upper-case hexadecimal text of an MD5 digest.  Pure function.

#include <cstdint>

namespace Kobrinth {

// False and nothing written when size is below 33; otherwise writes the 32
// digits (high half of each byte first, "0123456789ABCDEF") and a 0.
bool MD5ToHexString(const uint8_t digest[16], char* out, uint32_t size);

}  // namespace Kobrinth
