// Reads any bytes as the image file whose symbol table the stack crawl reads
// for a segment. Beyond not crashing, every answer must hold up: symbols in
// address order, each inside the segment, the segment's end marker last,
// and every name a non-empty text that stands in the file itself, ended by
// its NUL (nothing read from outside the bytes).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "crash/StackCrawl.h"

namespace {

bool InFile(const uint8_t* data, size_t size, const std::string& name) {
  const std::string needle = name + std::string(1, '\0');
  return memmem(data, size, needle.data(), needle.size()) != nullptr;
}

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two segments: one where an object file's symbols lie (file address 0),
  // one high in memory as for a loaded library.
  const System_StackCrawl::ImageSegment segments[] = {
      {0x10000, "self", "LOAD0", 0x10000, 0x100000, 0},
      {0x7f0000000000, "self", "LOAD1", 0x7f0000001000, 0x4000, 0x1000},
  };
  for (const auto& segment : segments) {
    std::vector<std::pair<uintptr_t, std::string>> symbols;
    if (!System_StackCrawl::ReadSegmentSymbols(data, size, segment, &symbols)) continue;
    const uintptr_t last = segment.segmentStart + segment.segmentSize - 1;
    Check(!symbols.empty());
    Check(symbols.back().first == last && symbols.back().second.empty());
    for (size_t i = 0; i < symbols.size(); ++i) {
      const auto& [address, name] = symbols[i];
      Check(address >= segment.segmentStart && address <= last);
      if (i > 0) Check(symbols[i - 1].first < address);
      if (i + 1 < symbols.size()) {
        Check(!name.empty() && name.size() < size);
        Check(InFile(data, size, name));
      }
    }
  }
  return 0;
}
