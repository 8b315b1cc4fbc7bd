// What a path names: folders, links to them, files and missing names.

#include "platform/FileStatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

TEST(FileStatusTest, OnlyAFolderOrALinkToOneIsAFolder) {
  const std::string root = kobtest::MakeTempDir();
  const std::string file = root + "/file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::symlink(root.c_str(), (root + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
  const struct {
    std::string path;
    bool folder;
  } cases[] = {
      {root, true},
      {root + "/to-folder", true},
      {file, false},
      {root + "/to-file", false},
      {root + "/dangling", false},
      {root + "/missing", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFolder(c.path), c.folder) << c.path;
}

}  // namespace
