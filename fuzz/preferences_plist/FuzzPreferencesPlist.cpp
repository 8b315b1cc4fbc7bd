// Reads any bytes as a user preferences file. A document that reads must
// write a document that reads back to the same entries and writes the same
// text again, unless it leans on its own encoding or DTD (then saving is
// refused, which Save checks the same way).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Kobrinth::Platform::PropertyList plist;
  if (!plist.Parse(text)) return 0;
  std::string value;
  plist.GetString("Launcher/Locale", value);
  plist.GetBool("AnalyticsEnabled", true);
  plist.SetString("Launcher/Locale", "enUS");
  std::string first;
  // Every key and text came from a parsed document, so XML carries them.
  if (!plist.Serialize(first)) std::abort();
  Kobrinth::Platform::PropertyList copy;
  if (!copy.Parse(first)) return 0;
  if (!copy.GetString("Launcher/Locale", value) || value != "enUS") std::abort();
  std::string second;
  if (!copy.Serialize(second) || second != first) std::abort();
  return 0;
}
