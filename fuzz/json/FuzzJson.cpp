// Reads any bytes as a JSON document.  Bad input must end in the reader's own
// exceptions; a document that reads must write, read back and write again to
// the same text (numbers settle after one round at six decimals).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/Reader.h"
#include "json/Writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json::Object document;
  try {
    json::Reader::Read(document, text);
  } catch (const json::Reader::ScanException&) {
    return 0;
  } catch (const json::Reader::ParseException&) {
    return 0;
  }

  std::string first;
  json::Writer::Write(document, first);
  json::Object copy;
  json::Reader::Read(copy, first);  // anything thrown here is a finding
  std::string second;
  json::Writer::Write(copy, second);
  if (second != first) {
    std::abort();
  }
  return 0;
}
