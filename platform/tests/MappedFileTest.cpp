// A whole regular file as a read-only view: what it shows, and each kind of
// name or size that gives no view.

#include "platform/MappedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Platform::MappedFile;

TEST(MappedFileTest, EachKindOfNameAndEachLeastSize) {
  const std::string dir = kobtest::MakeTempDir("mapped");
  const std::string bytes = std::string(
                                "\x7f"
                                "ELF",
                                4) +
                            std::string(5000, 'x');
  kobtest::WriteFile(dir + "/file", bytes);
  kobtest::WriteFile(dir + "/empty", "");
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    size_t smallest;
    bool view;
  } cases[] = {
      {"file", 0, true},     {"file", 4096, true}, {"file", 5004, true},  // exactly its size
      {"file", 5005, false},                                              // shorter than asked for
      {"link", 4096, true},                                               // a link is followed
      {"empty", 0, false},                                                // nothing to map
      {"fifo", 0, false},                                                 // refused without waiting for a writer
      {".", 0, false},                                                    // a folder
      {"missing", 0, false},
  };
  for (const auto& c : cases) {
    const MappedFile file(dir + "/" + c.name, c.smallest);
    EXPECT_EQ(file.data != nullptr, c.view) << c.name << " " << c.smallest;
    if (!c.view) {
      EXPECT_EQ(file.size, 0u) << c.name;
      continue;
    }
    ASSERT_EQ(file.size, bytes.size()) << c.name;
    EXPECT_EQ(std::memcmp(file.data, bytes.data(), bytes.size()), 0) << c.name;
  }
}

}  // namespace
