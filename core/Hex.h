#pragma once
// Hexadecimal digit conversion. Pure functions.

#include <cstdint>

namespace Kobrinth::Hex {

// 0 to 15 for '0'-'9', 'A'-'F' and 'a'-'f'; -1 for every other byte, so
// that a caller can refuse a text with a bad digit.
inline int ParseDigit(char character) {
    const auto c = static_cast<unsigned char>(character);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 0 to 15 for '0'-'9', 'A'-'F' and 'a'-'f'; 0 for every other byte.
inline uint8_t DigitValue(char character) {
    const int value = ParseDigit(character);
    return static_cast<uint8_t>(value < 0 ? 0 : value);
}

// The upper-case digit of the low four bits.
inline char DigitChar(uint8_t value) { return "0123456789ABCDEF"[value & 15]; }

}  // namespace Kobrinth::Hex
