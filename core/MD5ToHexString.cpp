/*
 * Turns a 16-byte digest into 32 hexadecimal digits and a closing 0, refusing null pointers and
 * buffers that are too small.
 */
#include "core/MD5ToHexString.h"

#include "core/Hex.h"

namespace Kobrinth {

bool MD5ToHexString(const uint8_t digest[16], char* out, uint32_t size) {
    if (!digest || !out || size < 33) return false;
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = Hex::DigitChar(static_cast<uint8_t>(digest[i] >> 4));
        out[2 * i + 1] = Hex::DigitChar(digest[i]);
    }
    out[32] = 0;
    return true;
}

}  // namespace Kobrinth
