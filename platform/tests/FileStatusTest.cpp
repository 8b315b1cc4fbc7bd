// What a path names: folders, links to them, files and missing names, seen
// through links or not.

#include "platform/FileStatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// Checks what the status functions say about real files, folders, links and a fifo in a temporary
// folder, mostly by running tables of paths. The first test builds its own tree; the others take
// theirs from the NamesOfEveryKind fixture, which is rebuilt for each test. Two tests pass
// StatusCase rows to ExpectStatuses, one with LookAtEntry and one with LookAtTarget, so comparing
// their tables shows what following a link changes.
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

// One tree of every kind of name, shared by the cases below.
class NamesOfEveryKind : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kobtest::MakeTempDir();
    file = root + "/file";
    kobtest::WriteFile(file, "data");
    // Set after creation so that the permissions compared later do not depend on the creation
    // mask.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0750), 0);
    // mkdir's mode is subject to the creation mask; chmod sets it exactly. The sticky bit in 01750
    // makes the later checks cover a bit above 0777.
    ASSERT_EQ(::chmod((root + "/folder").c_str(), 01750), 0);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), (root + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
    // Neither file, folder nor link, so it stands for kOther. Opening a fifo just for reading
    // normally waits for a writer, and none exists here, so a look has to manage without that.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  }
  std::string root;
  std::string file;
};

// One row: what the look at `path` answers (0 or the error number), and the
// entry's kind and permissions when it succeeds.
struct StatusCase {
  std::string path;
  int error;
  // Not compared in rows that expect an error; those carry kOther as a filler.
  EntryKind kind;
  uint32_t permissions;  // ~0u: not checked
};

// Each row through `look`: a failure leaves the status untouched, a success
// gives the kind, our own user and the permissions.
template <typename Look, size_t N>
void ExpectStatuses(Look look, const StatusCase (&cases)[N]) {
  for (const auto& c : cases) {
    EntryStatus status;
    // A marker that is not expected to be a real owner: finding it unchanged after an error shows
    // that the status was not written.
    status.owner = 12345;
    EXPECT_EQ(look(c.path, status), c.error) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(status.owner, 12345u) << c.path << ": written on failure";
      // After a failure the other fields hold no answer, so the remaining checks are left out.
      continue;
    }
    EXPECT_EQ(status.kind, c.kind) << c.path;
    // The test process made these entries itself, so they belong to its effective user.
    EXPECT_EQ(status.owner, static_cast<uint32_t>(::geteuid())) << c.path;
    if (c.permissions != ~0u) {
      EXPECT_EQ(status.permissions, c.permissions) << c.path;
    }
  }
}

TEST_F(NamesOfEveryKind, OnlyAFileOrALinkToOneIsARegularFile) {
  const struct {
    std::string path;
    bool regular;
  } cases[] = {
      {file, true},
      {root + "/to-file", true},
      {root, false},
      {root + "/to-folder", false},
      {root + "/fifo", false},
      {root + "/dangling", false},
      {root + "/missing", false},
      {"", false},
  };
  // Links are followed: "to-file" counts as a regular file, while "dangling" does not because its
  // target is missing.
  for (const auto& c : cases) EXPECT_EQ(IsRegularFile(c.path), c.regular) << c.path;
}

TEST_F(NamesOfEveryKind, AnEntryIsSeenWithoutFollowingALinkAtItsName) {
  // Two kinds of absence are told apart: a missing name gives ENOENT, while a name below a regular
  // file gives ENOTDIR. The dangling link succeeds, since only the link itself is looked at.
  const StatusCase cases[] = {
      {file, 0, EntryKind::kFile, 0640},
      {root + "/folder", 0, EntryKind::kFolder, 01750},
      {root + "/to-folder", 0, EntryKind::kLink, ~0u},
      {root + "/to-file", 0, EntryKind::kLink, ~0u},
      {root + "/dangling", 0, EntryKind::kLink, ~0u},
      {root + "/fifo", 0, EntryKind::kOther, ~0u},
      {root + "/missing", ENOENT, EntryKind::kOther, ~0u},
      {file + "/below-a-file", ENOTDIR, EntryKind::kOther, ~0u},
      {"", ENOENT, EntryKind::kOther, ~0u},
  };
  ExpectStatuses(LookAtEntry, cases);
}

TEST_F(NamesOfEveryKind, ARealPathHasEveryLinkAndDotResolved) {
  const std::string real = RealPath(root);  // the temporary folder may lie below a link
  ASSERT_FALSE(real.empty());
  ASSERT_EQ(real[0], '/');
  // In the fourth row "folder/.." returns to the root, "to-folder" links to that same root and "."
  // changes nothing, so the result is the file directly below it. Expected values start from the
  // resolved root, not from the path the fixture was given.
  const struct {
    std::string path;
    std::string real;  // "": cannot be resolved
  } cases[] = {
      {file, real + "/file"},
      {root + "/to-file", real + "/file"},
      {root + "/to-folder/folder", real + "/folder"},
      {root + "/folder/../to-folder/./file", real + "/file"},
      {root + "/folder/", real + "/folder"},
      {root + "/dangling", ""},
      {root + "/missing", ""},
      {file + "/below-a-file", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RealPath(c.path), c.real) << c.path;
}

TEST_F(NamesOfEveryKind, ATargetIsSeenThroughTheLinksThatLeadToIt) {
  // "to-folder" leads to the temporary root, whose mode this fixture does not set, so its
  // permissions are not compared. "dangling" now fails with ENOENT because its target is what
  // counts.
  const StatusCase cases[] = {
      {file, 0, EntryKind::kFile, 0640},
      {root + "/folder", 0, EntryKind::kFolder, 01750},
      {root + "/to-file", 0, EntryKind::kFile, 0640},
      {root + "/to-folder/folder", 0, EntryKind::kFolder, 01750},
      {root + "/to-folder", 0, EntryKind::kFolder, ~0u},
      {root + "/fifo", 0, EntryKind::kOther, ~0u},
      {root + "/dangling", ENOENT, EntryKind::kOther, ~0u},
      {root + "/missing", ENOENT, EntryKind::kOther, ~0u},
      {file + "/below-a-file", ENOTDIR, EntryKind::kOther, ~0u},
      {"", ENOENT, EntryKind::kOther, ~0u},
  };
  ExpectStatuses(LookAtTarget, cases);
}

TEST_F(NamesOfEveryKind, TheRightsToUseAPathAreTheSystemsOwnAnswer) {
  const std::string readOnly = root + "/read-only";
  kobtest::WriteFile(readOnly, "data");
  // Only the owner's read bit is set, so reading is allowed, writing depends on being root, and
  // searching has no execute bit to rely on.
  ASSERT_EQ(::chmod(readOnly.c_str(), 0400), 0);
  const bool asRoot = ::getuid() == 0;  // root may write what it may not by the mode
  const struct {
    std::string path;
    uint32_t rights;
    bool may;
  } cases[] = {
      {root + "/folder", kMayRead | kMayWrite | kMaySearch, true},
      {root + "/to-folder", kMayWrite | kMaySearch, true},
      {readOnly, kMayRead, true},
      {readOnly, kMayWrite, asRoot},
      {readOnly, kMaySearch, false},  // no execute bit: not even for root
      {file, 0, true},                // nothing asked: it is there
      {root + "/dangling", 0, false},
      {root + "/missing", kMayRead, false},
      {"", 0, false},
  };
  // Rights are bits that may be combined, and all those asked for must be granted. With 0 only
  // existence counts, seen through links: the dangling link is refused even then.
  for (const auto& c : cases) EXPECT_EQ(MayUse(c.path, c.rights), c.may) << c.path << " " << c.rights;
}

}  // namespace
