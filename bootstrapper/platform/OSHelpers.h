#pragma once
// Operating-system helpers: two folder lookups, the administrator-rights
// test and small number/text converters (the permission repair of the
// shared folders is in PermissionRepair.h).

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The effective user id is 0.
bool IsRoot();

// Folders. "" when they cannot be named.
std::string GetUserPreferencesFolder();  // "pref", created when missing
std::string GetSharedMakerFolder();      // "usrs" + "/Shared/Kobrinth"
std::string GetPreferencesOrSharedFolder(bool preferences);

// Converters. The buffer forms return the buffer, or null when the text and
// its terminator do not fit in `size`.
// As atoi, held at the 32-bit limits instead of overflowing; the string
// form is defined beside the Versioner (Versioner.h declares it too).
int32_t StringToInt(const char* text);
int32_t StringToInt(const std::string& text);
int64_t StringToInt64(const char* text);  // as atoll
int64_t StringToInt64(const std::string& text);
// Hex digits from the last character backwards, 4 more bits each; any
// other character counts as 0; more than 16 digits lose the high ones.
uint64_t HexStringToUInt64(const char* text);
uint64_t HexStringToUInt64(const std::string& text);
char* Int64ToString(int64_t value, char* buffer, int32_t size);
std::string Int64ToString(int64_t value);
char* UInt64ToHexString(uint64_t value, char* buffer, int32_t size);
std::string UInt64ToHexString(uint64_t value);
char* DoubleToString(double value, char* buffer, int32_t size);
std::string DoubleToString(double value);
// "%lld" with "," before every group of three digits from the right.
std::string Int64ToGroupedString(int64_t value);

}  // namespace Bootstrapper
