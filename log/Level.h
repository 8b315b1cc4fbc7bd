#pragma once
// Levels of log statements and their one-letter names.

#include <cstdint>

namespace crvn::log {

// Signed 32-bit level 0-5.  Statements use 1 to 5; 0 exists only as a letter.
using Level = int32_t;

inline constexpr Level kNone = 0;
inline constexpr Level kDebug = 1;
inline constexpr Level kInfo = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kError = 4;
inline constexpr Level kFatal = 5;

// The letter of a level: one of "NDIWEF"; '?' for a value outside 0-5, so a
// bad level can never read past the table.
inline char LevelLetter(Level level) {
    constexpr char kLetters[] = "NDIWEF";
    return (level >= 0 && level <= 5) ? kLetters[level] : '?';
}

}  // namespace crvn::log
