#pragma once
// Hexadecimal digit conversion. Pure functions.

#include <cstdint>

namespace Kobrinth::Hex {

// 0 to 15 for '0'-'9', 'A'-'F' and 'a'-'f'; 0 for every other byte.
inline uint8_t DigitValue(char character) {
    const auto c = static_cast<unsigned char>(character);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

// The upper-case digit of the low four bits.
inline char DigitChar(uint8_t value) { return "0123456789ABCDEF"[value & 15]; }

}  // namespace Kobrinth::Hex
