#pragma once
// The byte layout of Strings.bin, shared by its writer (kob-make-strings)
// and its reader (the localization's StringTables).  Little-endian; every
// offset counts from the start of the file unless said otherwise.  The
// format is described in bootstrapper/Resources.md.

#include <cstddef>
#include <cstdint>

namespace Bootstrapper::StringsLayout {

// The first eight bytes name the format and its version.  The reader does
// not read them (files are told apart by their place in the bundle), so a
// new version must keep every field below where it is.
inline constexpr char kMagic[8] = {'K', 'O', 'B', 'S', 'T', 'R', '\x01', '\x00'};
inline constexpr size_t kMagicSize = sizeof(kMagic);

// Header fields.
inline constexpr size_t kPlatformBlockAt = 8;  // u32: offset of the platform-name block
inline constexpr size_t kDisplayBlockAt = 12;  // u32: offset of the display-name block
inline constexpr size_t kFontBlockAt = 16;     // u32: offset of the font block
inline constexpr size_t kKeyCountAt = 20;      // u32: key count K
inline constexpr size_t kLocaleCountAt = 24;   // u16: locale count L
inline constexpr size_t kAliasCountAt = 26;    // u16: alias count A
inline constexpr size_t kHeaderSize = 28;      // then L records, A aliases, K key-name offsets (u16)

// A locale record (16 bytes).
inline constexpr size_t kRecordSize = 16;
inline constexpr size_t kRecordTableAt = 0;  // u32: offset of the locale's string table
inline constexpr size_t kRecordCodeAt = 4;   // 4 ASCII characters and a NUL
inline constexpr size_t kRecordCodeSize = 5;
inline constexpr size_t kRecordRegionAt = 9;  // up to 2 ASCII characters, NUL-terminated
inline constexpr size_t kRecordRegionSize = 3;
inline constexpr size_t kRecordDecimalCommaAt = 12;   // non-zero: "," in numbers
inline constexpr size_t kRecordFirstPlatformAt = 13;  // index of the first platform name
inline constexpr size_t kRecordPlatformCountAt = 14;  // number of platform names
// Byte 15 is unused.

// An alias record: four characters of the alias, four of the locale it
// stands for, neither NUL-terminated.
inline constexpr size_t kAliasSize = 8;
inline constexpr size_t kAliasCodeSize = 4;

// Key names lie in the first 64 KiB of the file (their offsets are 16-bit);
// every string of a locale's table lies within 64 KiB of the table's start.
inline constexpr size_t kMaxShortOffset = 0xffff;

}  // namespace Bootstrapper::StringsLayout
