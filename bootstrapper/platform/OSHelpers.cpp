/*
 * Looks up the two folders the permission repair works on, tests for an effective user id of 0 and
 * converts between numbers and text. The buffer forms of the number-to-text converters print into
 * a local array first and pass it through one copy helper, so the caller's buffer receives the
 * whole text or stays untouched. The text-to-number converters that take a pointer answer 0 for
 * null. Nothing here keeps state between calls.
 */
#include "bootstrapper/platform/OSHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/Hex.h"
#include "core/String.h"
#include "platform/BundleLauncher.h"

namespace Bootstrapper {

namespace {

char* CopyOut(const char* text, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return nullptr;
  size_t length = std::strlen(text);
  // The terminator counts too: "12345" needs a size of 6, and with 5 the answer is null, not a
  // shortened number.
  if (length + 1 > static_cast<size_t>(size)) return nullptr;
  std::memcpy(buffer, text, length + 1);
  return buffer;
}

}  // namespace

bool IsRoot() { return Kobrinth::Platform::EffectiveUserId() == 0; }

// ---------------------------------------------------------------------------
// Folders

std::string GetUserPreferencesFolder() { return FolderPathForSpec(FourCharCode("pref"), true); }

std::string GetSharedMakerFolder() {
  std::string users = FolderPathForSpec(FourCharCode("usrs"), false);
  // Without this test an unnamed users folder would yield "/Shared/Kobrinth", a path at the root
  // of the file system.
  if (users.empty()) return "";
  char buffer[1024];
  Kobrinth::String::Printf(buffer, sizeof buffer, "%s/Shared/Kobrinth", users.c_str());
  return buffer;
}

std::string GetPreferencesOrSharedFolder(bool preferences) {
  return preferences ? GetUserPreferencesFolder() : GetSharedMakerFolder();
}

// ---------------------------------------------------------------------------
// Converters

// The string form lives with the Versioner, its one caller (as atoi, but
// held at the 32-bit limits instead of overflowing).
int32_t StringToInt(const char* text) { return text ? StringToInt(std::string(text)) : 0; }
int64_t StringToInt64(const char* text) { return text ? std::atoll(text) : 0; }
int64_t StringToInt64(const std::string& text) { return std::atoll(text.c_str()); }

uint64_t HexStringToUInt64(const char* text) {
  if (!text) return 0;
  uint64_t value = 0;
  unsigned shift = 0;
  // The last character has shift 0: "1f" gives 15, then 1 << 4, together 31.
  for (size_t i = std::strlen(text); i-- > 0; shift += 4) {
    char c = text[i];
    uint64_t digit = Kobrinth::Hex::DigitValue(c);  // a bad digit counts as 0
    // The test is needed because shifting a 64-bit value by 64 or more is undefined in C++.
    if (shift < 64) value |= digit << shift;        // digits beyond 16 fall outside the 64 bits
  }
  return value;
}

uint64_t HexStringToUInt64(const std::string& text) { return HexStringToUInt64(text.c_str()); }

char* Int64ToString(int64_t value, char* buffer, int32_t size) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return CopyOut(text, buffer, size);
}

std::string Int64ToString(int64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

char* UInt64ToHexString(uint64_t value, char* buffer, int32_t size) {
  // Room for the 16 digits of the largest value and the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return CopyOut(text, buffer, size);
}

std::string UInt64ToHexString(uint64_t value) {
  char text[18];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

char* DoubleToString(double value, char* buffer, int32_t size) {
  char text[100];
  std::snprintf(text, sizeof text, "%0.2f", value);
  return CopyOut(text, buffer, size);
}

std::string DoubleToString(double value) {
  char text[100];
  std::snprintf(text, sizeof text, "%0.2f", value);
  return text;
}

std::string Int64ToGroupedString(int64_t value) {
  // Working on the text avoids negating the value, which would overflow for the smallest int64_t.
  std::string digits = Int64ToString(value);
  std::string sign;
  // The sign is set aside so that it is not counted as a digit: -123456 would otherwise become
  // "-,123,456".
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1 and
    // i = 4. The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

}  // namespace Bootstrapper
