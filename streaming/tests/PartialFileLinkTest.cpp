// A symbolic link planted at a partial file's name (or at its metadata's)
// is refused at the first attempt: the open does not wait through its
// retries for a link to go away, and never writes through it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth::Storage;

namespace {

int g_pauses = 0;
void CountPause(uint32_t) { ++g_pauses; }

struct LinkCase {
  const char* what;
  bool split;            // the data and metadata pair, not the one-file form
  const char* linkedAt;  // suffix after the data file's name
  bool targetExists;
};

class PartialFileLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("partiallink");
    SetOpenRetrySleep(&CountPause);
    g_pauses = 0;
  }
  void TearDown() override { SetOpenRetrySleep(nullptr); }
  std::string dir;
};

}  // namespace

TEST_P(PartialFileLinkTest, RefusedAtOnce) {
  const LinkCase& c = GetParam();
  const std::string path = dir + "/data.bin";
  const std::string target = dir + "/elsewhere.txt";
  if (c.targetExists) kobtest::WriteFile(target, "not the program's");
  ASSERT_EQ(::symlink(target.c_str(), (path + c.linkedAt).c_str()), 0);
  if (c.split) {
    SplitPartialFile* file = CreatePartialFile(nullptr, path.c_str(), 4096, 1, nullptr);
    EXPECT_EQ(file, nullptr);
    delete file;
  } else {
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 4096, 1, nullptr);
    EXPECT_EQ(file, nullptr);
    delete file;
  }
  EXPECT_EQ(g_pauses, 0) << "a link is not waited on";
  if (c.targetExists)
    EXPECT_EQ(kobtest::ReadFile(target), "not the program's");
  else
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, PartialFileLinkTest,
                         ::testing::Values(LinkCase{"data link to a file", false, "", true},
                                           LinkCase{"data link to nothing", false, "", false},
                                           LinkCase{"split data link", true, "", true},
                                           LinkCase{"split metadata link", true, ".meta", true},
                                           LinkCase{"split metadata link to nothing", true, ".meta", false}));
