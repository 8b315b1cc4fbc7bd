// Folders made with an exact mode, entries renamed, removed and listed.

#include "platform/FolderEntries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// Creates, lists, renames and removes real entries in a temporary folder and compares the error
// numbers returned. ModeOf is the independent witness: it reads the mode without following a link
// and gives ~0u when the name is gone, so it serves both to check permissions and to prove
// presence or absence.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : ~0u;
}

TEST(FolderEntriesTest, AFolderGetsItsModeWhateverTheCreationMask) {
  const std::string root = kobtest::MakeTempDir();
  // With this mask a plain mkdir asking for 0755 would yield 0700. The mask belongs to the whole
  // process, so results are kept in variables and it is put back before anything is checked.
  const mode_t previous = ::umask(077);
  const int made = MakeFolder(root + "/a", 0755);
  const int again = MakeFolder(root + "/a", 0700);
  const int noParent = MakeFolder(root + "/missing/b", 0755);
  ::umask(previous);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(ModeOf(root + "/a"), 0755u);
  EXPECT_EQ(again, EEXIST);
  EXPECT_EQ(ModeOf(root + "/a"), 0755u) << "an existing folder is left as it is";
  EXPECT_EQ(noParent, ENOENT);
}

TEST(FolderEntriesTest, ListRenameAndRemove) {
  const std::string root = kobtest::MakeTempDir();
  kobtest::WriteFile(root + "/file", "x");
  ASSERT_EQ(MakeFolder(root + "/folder", 0755), 0);
  ASSERT_EQ(::symlink((root + "/folder").c_str(), (root + "/link").c_str()), 0);
  std::vector<std::string> names = ListFolder(root);
  // A folder is listed in no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "folder", "link"}));
  // A folder that cannot be listed gives the same empty result as one without entries.
  EXPECT_TRUE(ListFolder(root + "/missing").empty());
  EXPECT_TRUE(ListFolder(root + "/file").empty());

  EXPECT_EQ(RenameEntry(root + "/file", root + "/renamed"), 0);
  EXPECT_EQ(RenameEntry(root + "/file", root + "/other"), ENOENT);
  EXPECT_EQ(ModeOf(root + "/file"), ~0u);

  // A link is removed itself; what it points at stays.
  EXPECT_EQ(RemoveFile(root + "/link"), 0);
  EXPECT_NE(ModeOf(root + "/folder"), ~0u);
  EXPECT_NE(RemoveFile(root + "/folder"), 0);
  kobtest::WriteFile(root + "/folder/inside", "y");
  // Only an empty folder is removed; the file inside has to go first.
  EXPECT_EQ(RemoveFolder(root + "/folder"), ENOTEMPTY);
  EXPECT_EQ(RemoveFile(root + "/folder/inside"), 0);
  EXPECT_EQ(RemoveFolder(root + "/folder"), 0);
  EXPECT_EQ(RemoveFile(root + "/renamed"), 0);
  EXPECT_TRUE(ListFolder(root).empty());
}

}  // namespace
