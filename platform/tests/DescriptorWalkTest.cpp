// Entries held by descriptor: never reached through a link, changed as the
// entry that was examined even when its name is swapped afterwards; and the
// user database.

#include "platform/DescriptorWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// Runs HeldEntry against a real temporary tree, and LookUpUserId against the system's user
// database. The TreeWithLinks fixture builds its folders, files and links afresh for each test; a
// test opens an entry, acts through it, then checks the result through Look or, independently,
// through lstat and stat on a path. ModeOf serves the independent check: it does not follow a link
// at the last name, and it answers 0xFFFFFFFF for an unreadable name, a value no mode masked with
// 07777 can equal.
uint32_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(info.st_mode & 07777);
}

// A tree with a link at every place a walk could be led astray: to a
// folder, to a file, on the way to a folder, and leading nowhere.
class TreeWithLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kobtest::MakeTempDir();
    ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0700), 0);
    kobtest::WriteFile(root + "/folder/file", "data");
    ASSERT_EQ(::chmod((root + "/folder/file").c_str(), 0600), 0);
    // A second temporary folder, so that its file can be reached from the tree only by following a
    // link.
    outside = kobtest::MakeTempDir();
    kobtest::WriteFile(outside + "/secret", "data");
    // The mode is fixed here because a later test changes the held file to 0644 and must find this
    // one still at 0600.
    ASSERT_EQ(::chmod((outside + "/secret").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/to-file").c_str()), 0);
    // The target is not created, so following this link gives ENOENT while holding the link itself
    // succeeds.
    ASSERT_EQ(::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
  }
  std::string root;
  std::string outside;
};

TEST_F(TreeWithLinks, OpenWithoutLinksRefusesEveryLinkAndTellsAMissingName) {
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {root + "/folder/file", 0},
      {root + "/folder/", 0},
      {root + "//folder/./file", 0},
      {root + "/to-folder", ELOOP},         // a link at the last name
      {root + "/to-folder/secret", ELOOP},  // a link on the way
      {root + "/to-file", ELOOP},
      {root + "/dangling", ELOOP},
      {root + "/folder/file/below", ELOOP},  // a file on the way
      {root + "/missing", ENOENT},
      {root + "/missing/below", ENOENT},
      {root + "/folder/../folder", EINVAL},
      {"relative/path", EINVAL},
      {"", EINVAL},
  };
  for (const auto& c : cases) {
    HeldEntry entry;
    EXPECT_EQ(entry.OpenWithoutLinks(c.path), c.error) << c.path;
    // An entry is open exactly when the error is 0: a refused path must leave nothing held.
    EXPECT_EQ(entry.IsOpen(), c.error == 0) << c.path;
  }
}

TEST_F(TreeWithLinks, OpenHoldsALinkItselfUnlessTheLastNameIsFollowed) {
  HeldEntry link;
  // The second argument decides about a link at the last name: false holds the link, true holds
  // what it leads to.
  ASSERT_EQ(link.Open(root + "/to-folder", false), 0);
  HeldStatus status;
  ASSERT_EQ(link.Look(status), 0);
  EXPECT_EQ(status.kind, EntryKind::kLink);

  HeldEntry target;
  ASSERT_EQ(target.Open(root + "/to-folder", true), 0);
  ASSERT_EQ(target.Look(status), 0);
  EXPECT_EQ(status.kind, EntryKind::kFolder);

  HeldEntry missing;
  EXPECT_EQ(missing.Open(root + "/missing", false), ENOENT);
  EXPECT_FALSE(missing.IsOpen());
}

TEST_F(TreeWithLinks, ChildrenAreHeldAsTheyAreNeverThroughTheirLinks) {
  HeldEntry folder;
  ASSERT_EQ(folder.OpenWithoutLinks(root), 0);
  // Gathered in a map because a folder lists its names in no fixed order; the exact comparison
  // below also fails if "." or ".." is reported.
  std::map<std::string, EntryKind> seen;
  ASSERT_EQ(folder.ForEachChild([&](const std::string& name, const HeldEntry& child, const HeldStatus& status) {
    EXPECT_TRUE(child.IsOpen()) << name;
    seen[name] = status.kind;
  }),
            0);
  const std::map<std::string, EntryKind> expected = {
      {"folder", EntryKind::kFolder},
      {"to-folder", EntryKind::kLink},
      {"to-file", EntryKind::kLink},
      {"dangling", EntryKind::kLink},
  };
  EXPECT_EQ(seen, expected);

  HeldEntry file;
  ASSERT_EQ(file.OpenWithoutLinks(root + "/folder/file"), 0);
  // A file has no children, so the call must fail without running the callback even once.
  EXPECT_NE(file.ForEachChild([](const std::string&, const HeldEntry&, const HeldStatus&) { ADD_FAILURE(); }), 0);
}

TEST_F(TreeWithLinks, AModeChangeReachesTheHeldFileAfterItsNameBecameALink) {
  const std::string name = root + "/folder/file";
  HeldEntry file;
  ASSERT_EQ(file.OpenWithoutLinks(name), 0);
  // The name is swapped for a link to a file outside the tree.
  ASSERT_EQ(::rename(name.c_str(), (root + "/folder/moved").c_str()), 0);
  // From here the path leads to the outside file, while the descriptor still refers to the file
  // now called "moved".
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), name.c_str()), 0);

  // A change made by path would follow the new link and turn the outside file to 0644; through the
  // descriptor it reaches "moved".
  ASSERT_EQ(file.SetPermissions(0644), 0);
  EXPECT_EQ(ModeOf(root + "/folder/moved"), 0644u);
  EXPECT_EQ(ModeOf(outside + "/secret"), 0600u);
  HeldStatus status;
  ASSERT_EQ(file.Look(status), 0);
  EXPECT_EQ(status.kind, EntryKind::kFile);
  // Look has to report the mode after the change, not the one seen when the entry was opened.
  EXPECT_EQ(status.permissions, 0644u);
}

TEST_F(TreeWithLinks, OwnershipIsGivenToTheHeldEntry) {
  HeldEntry file;
  ASSERT_EQ(file.OpenWithoutLinks(root + "/folder/file"), 0);
  // Giving a file to its own owner is allowed to anyone.
  ASSERT_EQ(file.GiveTo(static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())), 0);
  HeldStatus status;
  ASSERT_EQ(file.Look(status), 0);
  EXPECT_EQ(status.owner, static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(status.group, static_cast<uint32_t>(::getegid()));
  // Only a privileged process may give an entry to another user, so the rest needs root.
  if (::geteuid() != 0) return;
  // With root's rights: the link is given away, never what it points at.
  HeldEntry link;
  ASSERT_EQ(link.Open(root + "/to-file", false), 0);
  ASSERT_EQ(link.GiveTo(12345, 12345), 0);
  struct stat info {};
  // lstat reads the owner of the link itself; the stat below follows it to the outside file, which
  // must still belong to the running user.
  ASSERT_EQ(::lstat((root + "/to-file").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  ASSERT_EQ(::stat((outside + "/secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(TreeWithLinks, TheImmutableAttributeOfAPlainFileIsOffOrUnknown) {
  HeldEntry file;
  ASSERT_EQ(file.OpenWithoutLinks(root + "/folder/file"), 0);
  // Starts as true so that a success that never wrote the answer would be noticed.
  bool immutable = true;
  const int error = file.GetImmutable(immutable);
  if (error == 0) {
    EXPECT_FALSE(immutable);
    // Clearing an attribute that is not set counts as success.
    EXPECT_EQ(file.ClearImmutable(), 0);
  } else {
    // A file system that keeps no such attributes may answer with either of these numbers, so both
    // are accepted.
    EXPECT_TRUE(error == ENOTTY || error == EOPNOTSUPP) << error;
  }
}

TEST(DescriptorWalkTest, AnEntryNotHeldAnswersAnError) {
  HeldEntry none;
  HeldStatus status;
  bool immutable = false;
  EXPECT_NE(none.Look(status), 0);
  EXPECT_EQ(none.SetPermissions(0644), EBADF);
  EXPECT_NE(none.GiveTo(0, 0), 0);
  EXPECT_EQ(none.GetImmutable(immutable), EBADF);
  // There is no folder to list, so the error has to come before the null callback is needed.
  EXPECT_NE(none.ForEachChild(nullptr), 0);
}

TEST(DescriptorWalkTest, TheUserDatabaseKnowsTheRunningUserAndNotAnUnusedId) {
  UserRecord me;
  ASSERT_TRUE(LookUpUserId(static_cast<uint32_t>(::getuid()), me));
  EXPECT_EQ(me.uid, static_cast<uint32_t>(::getuid()));
  EXPECT_FALSE(me.home.empty());
  UserRecord nobody;
  // A marker value: a failed lookup must leave the caller's record as it was.
  nobody.home = "untouched";
  EXPECT_FALSE(LookUpUserId(0xFFFFFFF0u, nobody));
  EXPECT_EQ(nobody.home, "untouched");
}

}  // namespace
