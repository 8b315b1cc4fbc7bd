#pragma once
// What the string tables' reader (StringTables.cpp) and their locale choice
// and formatting (Localization.cpp) share inside bootstrapper/, not for
// callers: the current-locale set and the reading of a record's fixed-size
// text fields.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/Localization.h"

namespace Bootstrapper {

struct StringTables::Current {
  const LocaleRecord* record = nullptr;
  const uint8_t* table = nullptr;
  std::string code;
};

namespace LocalizationInternal {

// A record's text field: up to its first NUL, or the whole field.
inline std::string FixedText(const char* field, size_t size) {
  size_t length = 0;
  while (length < size && field[length] != '\0') ++length;
  return std::string(field, length);
}

}  // namespace LocalizationInternal

}  // namespace Bootstrapper
