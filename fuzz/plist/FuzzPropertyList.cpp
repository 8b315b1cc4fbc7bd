// Reads any bytes as a bundle's Info.plist (an XML property list). A list
// that reads must write and read back to the same strings; one that does not
// is refused, never half taken.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Bundle.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/fuzz-plist-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/Info.plist";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  Kobrinth::Platform::StringDictionary first;
  if (!Kobrinth::Platform::ReadPropertyListStrings(path, first)) return 0;
  // What was read back must survive a write and a second read unchanged
  // (or be refused by the writer as a whole).
  if (!Kobrinth::Platform::WritePropertyListStrings(path, first)) return 0;
  Kobrinth::Platform::StringDictionary second;
  if (!Kobrinth::Platform::ReadPropertyListStrings(path, second) || second != first) __builtin_trap();
  Kobrinth::Platform::BundleExecutablePath(Folder());
  return 0;
}
