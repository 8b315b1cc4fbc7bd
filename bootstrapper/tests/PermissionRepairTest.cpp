// Permission repair on temporary trees (elevated or not, modes, depth,
// filters, read-only files, immutable flags, links, refused folders).
//
// The trees lie below the product's default folders inside the test's own
// HOME, because a run with administrator rights (this suite often runs as
// root) repairs nothing else. Cases that need root (immutable flags) are
// skipped otherwise, and say so.

#include "bootstrapper/platform/PermissionRepair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>

#include "archive/ChecksumLayer.h"
#include "bootstrapper/platform/OSHelpers.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "bootstrapper/tests/BootstrapperTestSupport.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using bstest::ScopedSink;

// Uses lstat, so a link reports its own mode and not its target's. The failure value 0xFFFF lies
// above 07777 and can therefore never equal an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Entries of a tree: a trailing '/' makes a folder.
struct Node {
  // Parents must be listed before their children, because Build makes the entries in this order.
  // An empty path stands for the root itself.
  std::string path;
  mode_t mode;
};

// Makes everything first with modes that allow writing, then sets the wanted modes in a second
// pass. The assertions leave only this helper when they fail; the calling test goes on.
void Build(const std::string& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    // An empty path gives "root/", which ends in a slash and so makes the root folder. All other
    // uses need a root that exists already.
    std::string p = root + "/" + n.path;
    if (p.back() == '/') {
      p.pop_back();
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else {
      kobtest::WriteFile(p, "data");
    }
  }
  // Modes last, deepest first, so that a closed folder does not stop the set-up.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    std::string p = root + "/" + it->path;
    if (p.back() == '/') p.pop_back();
    // The mode is set with chmod because modes given to mkdir or to a file's creation are reduced
    // by the umask.
    ASSERT_EQ(::chmod(p.c_str(), it->mode), 0) << p;
  }
}

// Makes an empty folder with mode 0700 below the first default folder, so that elevated runs
// accept it too. The counter keeps names apart within one process: "t0", "t1" and so on.
std::string NewTree(const char* hint) {
  static std::atomic<int> counter{0};
  std::string base = ElevatedRepairRoots().at(0);
  std::string cmd;
  // mkdir -p of the default data directory (mode 0755).
  for (size_t at = 1; at <= base.size(); ++at)
    if (at == base.size() || base[at] == '/') ::mkdir(base.substr(0, at).c_str(), 0755);
  std::string tree = base + "/" + hint + std::to_string(counter++);
  EXPECT_EQ(::mkdir(tree.c_str(), 0700), 0) << tree;
  return tree;
}

// One row of the table: the tree to build, the call to make and what must hold afterwards. Paths
// not listed in expected are not checked, and log lines beyond those listed are allowed unless
// they report an error.
struct RepairCase {
  const char* name;
  bool elevated;
  // 0 looks at the root alone, a positive number is how many levels below it are visited, and -1
  // sets no limit.
  int32_t depth;
  mode_t rootMode;
  std::vector<Node> nodes;
  std::map<std::string, mode_t> expected;  // "" is the root
  bool result;
  std::vector<std::string> logged;  // "<letter> text", with ROOT for the root path
};

TEST(PermissionRepairTest, Table) {
  // The rules behind the numbers: a repaired file is readable by all, writable by its owner only,
  // and executable by all if the owner could execute it, so 0700 gives 0755, 0640 gives 0644 and
  // 0744 gives 0755. Without elevation a folder that its owner can read, write and enter stays as
  // it is, even at 0700. Elevated runs, and trees whose root needed repair, bring folders to 0755.
  const RepairCase cases[] = {
      {"owner-rwx folder left alone, entries not visited at depth 0",
       false,
       0,
       0700,
       {{"f", 0600}, {"sub/", 0700}},
       {{"", 0700}, {"f", 0600}, {"sub", 0700}},
       true,
       {}},
      {"data file gets read for all, write for the owner only",
       false,
       -1,
       0700,
       {{"data.bin", 0600}},
       {{"", 0700}, {"data.bin", 0644}},
       true,
       {"I Successfully repaired the file permissions of 'ROOT/data.bin'"}},
      {"execute only where the owner has it",
       false,
       -1,
       0700,
       {{"tool", 0700}, {"plain", 0640}},
       {{"tool", 0755}, {"plain", 0644}},
       true,
       {}},
      {"a file writable by group or others loses that",
       false,
       -1,
       0700,
       {{"open", 0666}, {"openx", 0777}, {"fine", 0644}},
       {{"open", 0644}, {"openx", 0755}, {"fine", 0644}},
       true,
       {}},
      {"a folder the owner cannot write is repaired and walked without limit",
       false,
       0,
       0500,
       {{"a/", 0700}, {"a/b/", 0700}, {"a/b/c/", 0700}, {"a/b/c/deep", 0600}},
       {{"", 0755}, {"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}, {"a/b/c/deep", 0644}},
       true,
       {"I Successfully repaired the folder permissions of 'ROOT'"}},
      {"depth 1 visits the first level only",
       false,
       1,
       0700,
       {{"f1", 0600}, {"sub/", 0700}, {"sub/f2", 0600}},
       {{"f1", 0644}, {"sub", 0700}, {"sub/f2", 0600}},
       true,
       {}},
      {"depth 2 reaches the second level",
       false,
       2,
       0700,
       {{"sub/", 0700}, {"sub/f2", 0600}, {"sub/deeper/", 0700}, {"sub/deeper/f3", 0600}},
       {{"sub/f2", 0644}, {"sub/deeper/f3", 0600}},
       true,
       {}},
      {"elevated: folders in HOME get 0755, files readable by all",
       true,
       -1,
       0755,
       {{"sub/", 0700}, {"sub/f", 0600}, {"sub/x", 0744}},
       {{"", 0755}, {"sub", 0755}, {"sub/f", 0644}, {"sub/x", 0755}},
       true,
       {"I Successfully repaired the folder permissions of 'ROOT'"}},
      {"elevated: a bundle tree is not writable by group or others",
       true,
       -1,
       0755,
       {{"Agent.120/", 0700},
        {"Agent.120/Agent.app/", 0777},
        {"Agent.120/Agent.app/Contents/", 0700},
        {"Agent.120/Agent.app/Contents/MacOS/", 0777},
        {"Agent.120/Agent.app/Contents/MacOS/Agent", 0777},
        {"Agent.120/Agent.app/Contents/Info.plist", 0666}},
       {{"Agent.120", 0755},
        {"Agent.120/Agent.app", 0755},
        {"Agent.120/Agent.app/Contents", 0755},
        {"Agent.120/Agent.app/Contents/MacOS", 0755},
        {"Agent.120/Agent.app/Contents/MacOS/Agent", 0755},
        {"Agent.120/Agent.app/Contents/Info.plist", 0644}},
       true,
       {}},
      {"filters: .DS_Store and log files are skipped, lock files while not streaming are not",
       false,
       -1,
       0700,
       {{".DS_Store", 0600}, {"run.LOG", 0600}, {"x.log", 0600}, {"a.lock", 0600}, {"logfile", 0600}},
       {{".DS_Store", 0600}, {"run.LOG", 0600}, {"x.log", 0600}, {"a.lock", 0644}, {"logfile", 0644}},
       true,
       {}},
      {"read-only file gets its owner's write back and the attributes message",
       false,
       -1,
       0700,
       {{"ro", 0444}},
       {{"ro", 0644}},
       true,
       {"I Successfully repaired the file permissions of 'ROOT/ro'",
        "I Successfully set the file attributes of 'ROOT/ro'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = NewTree("t");
    Build(root, c.nodes);
    // Done after Build, since a root of 0500 would keep an ordinary user from creating the
    // entries.
    ASSERT_EQ(::chmod(root.c_str(), c.rootMode), 0);
    // Created after the set-up, so it holds the messages of this repair only, and renewed for each
    // row.
    ScopedSink log;
    EXPECT_EQ(FixPermissions(root, c.depth, c.elevated), c.result);
    for (const auto& [rel, mode] : c.expected) {
      std::string p = rel.empty() ? root : root + "/" + rel;
      EXPECT_EQ(ModeOf(p), mode) << p << " is 0" << std::oct << ModeOf(p);
    }
    // Taken by value because ROOT is replaced by the real path, which is known only now.
    for (std::string line : c.logged) {
      size_t at = line.find("ROOT");
      if (at != std::string::npos) line.replace(at, 4, root);
      EXPECT_TRUE(log.sink.Has(line)) << "missing log line: " << line;
    }
    // Each line starts with its level letter; no row of the table may log an error.
    for (const auto& line : log.sink.Lines()) EXPECT_NE(line[0], 'E') << line;
    ::chmod(root.c_str(), 0700);
  }
}

TEST(PermissionRepairTest, LockFilesAreSkippedWhileStreaming) {
  std::string root = NewTree("lock");
  Build(root, {{"a.lock", 0600}, {"b.bin", 0600}});
  // The switch holds for the whole process, so it is turned off again right after the repair; left
  // on, it would make later repairs skip their lock files.
  Kobrinth::Vexpak::SetStreamingEnabled(true);
  // The extension is compared without regard to case.
  EXPECT_TRUE(SkipRepairName("x.LOCK"));
  EXPECT_TRUE(FixPermissions(root, -1, false));
  Kobrinth::Vexpak::SetStreamingEnabled(false);
  EXPECT_EQ(ModeOf(root + "/a.lock"), 0600u);
  EXPECT_EQ(ModeOf(root + "/b.bin"), 0644u);
  EXPECT_FALSE(SkipRepairName("x.LOCK"));
}

TEST(PermissionRepairTest, CustomFilterSkipsFilesNeverFolders) {
  std::string root = NewTree("filter");
  Build(root, {{"keep.me", 0600}, {"keep.me.dir/", 0700}, {"keep.me.dir/inner", 0600}, {"other", 0600}});
  // rfind with position 0 is a test for a prefix. It matches both the file "keep.me" and the
  // folder "keep.me.dir", so the folder would be passed over if filters applied to folders.
  auto filter = [](const char* name) { return std::string(name).rfind("keep.me", 0) == 0; };
  EXPECT_TRUE(FixPermissions(root, -1, false, filter));
  EXPECT_EQ(ModeOf(root + "/keep.me"), 0600u);
  EXPECT_EQ(ModeOf(root + "/keep.me.dir/inner"), 0644u);  // the folder was walked
  EXPECT_EQ(ModeOf(root + "/other"), 0644u);
}

TEST(PermissionRepairTest, SkipRepairNameExtensions) {
  struct Case {
    const char* name;
    bool skip;
  };
  // Only the last extension of the last path component counts: "a.log.txt" and "dir.log/x" are not
  // logs, while "x\a.log" is, because a backslash also separates components. A bare "log" has no
  // extension.
  const Case cases[] = {
      {".DS_Store", true}, {"x.ds_store", true}, {"a.log", true},      {"a.Log", true},    {"a.log.txt", false},
      {"log", false},      {"a.logs", false},    {"dir.log/x", false}, {"x\\a.log", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipRepairName(c.name), c.skip) << c.name;
  // A null name is not skipped, just like an empty one.
  EXPECT_FALSE(SkipRepairName(nullptr));
}

TEST(PermissionRepairTest, LinksAreNeverFollowed) {
  std::string outside = kobtest::MakeTempDir("outside");
  kobtest::WriteFile(outside + "/secret", "s");
  ASSERT_EQ(::chmod((outside + "/secret").c_str(), 0600), 0);
  // Both modes are ones that an elevated repair would widen, 0600 to 0644 and 0700 to 0755, so
  // following either link would show in the checks below.
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  std::string root = NewTree("links");
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/to-dir").c_str()), 0);
  Build(root, {{"real", 0600}});
  // Links do not count as failures: the call still succeeds and repairs the ordinary file beside
  // them.
  EXPECT_TRUE(FixPermissions(root, -1, true));
  EXPECT_EQ(ModeOf(outside + "/secret"), 0600u);
  EXPECT_EQ(ModeOf(outside), 0700u);
  EXPECT_EQ(ModeOf(root + "/real"), 0644u);
  EXPECT_EQ(ModeOf(root), 0755u);
}

TEST(PermissionRepairTest, ElevatedRunRefusesFoldersOutsideTheProductsOwn) {
  struct Case {
    std::string path;
    bool allowed;
  };
  std::string outside = kobtest::MakeTempDir("named-on-command-line");
  Build(outside, {{"f", 0600}});
  std::string root = NewTree("inside");
  const std::string kobrinth = ElevatedRepairRoots().at(1);
  // The "/../../Other" path begins with the text of an allowed folder but leads out of it, and the
  // "x" sibling shares the prefix without a slash after it. Comparing text alone would let both
  // through. A relative path is refused because it names no fixed place.
  const Case cases[] = {
      {outside, false},
      {root, true},
      {root + "/../../Other", false},
      {ElevatedRepairRoots().at(0) + "x", false},  // a sibling sharing the prefix
      {kobrinth, true},
      {"relative/path", false},
  };
  for (const auto& c : cases) {
    ScopedSink log;
    bool ok = FixPermissions(c.path, -1, true);
    EXPECT_EQ(ok, c.allowed) << c.path;
    bool refused = false;
    for (const auto& l : log.sink.Lines())
      refused = refused || l.find("Refusing to change the permissions") != std::string::npos;
    // The refusal must be logged exactly when the call fails, so a failure for some other reason
    // would not pass as a refusal.
    EXPECT_EQ(refused, !c.allowed) << c.path;
  }
  EXPECT_EQ(ModeOf(outside + "/f"), 0600u);
  // Only the write bits of group and others are compared, because this test does not set the
  // folder's own mode.
  EXPECT_EQ(ModeOf(outside) & 0022, 0u);
}

TEST(PermissionRepairTest, ElevatedRunNeverPassesThroughALinkToReachItsFolder) {
  // The default data directory replaced by a link to some other folder.
  std::string elsewhere = kobtest::MakeTempDir("elsewhere");
  Build(elsewhere, {{"f", 0600}});
  std::string base = ElevatedRepairRoots().at(1);
  std::string parent = base.substr(0, base.rfind('/'));
  // The parents must exist before the link can be made in the last one. The folder itself is then
  // removed, which works only while it is empty, to free its name.
  for (size_t at = 1; at <= parent.size(); ++at)
    if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0755);
  ::rmdir(base.c_str());
  // Stops the test if the name is still taken, since the refusals below would then prove nothing.
  // The link is taken away again at the end because the other tests use the same default folder.
  ASSERT_EQ(::symlink(elsewhere.c_str(), base.c_str()), 0);
  {
    ScopedSink log;
    EXPECT_FALSE(FixPermissions(base, -1, true));
    // A path below the link is refused as well, not only the link itself.
    EXPECT_FALSE(FixPermissions(base + "/f", -1, true));
    EXPECT_TRUE(log.sink.Has("E Refusing to change the permissions of '" + base +
                             "' with administrator rights: it is reached through a link"));
  }
  // Under a folder that is no link, a path that does not exist is no failure: there is nothing to
  // repair.
  EXPECT_TRUE(FixPermissions(ElevatedRepairRoots().at(0) + "/missing/too", -1, true));
  EXPECT_EQ(ModeOf(elsewhere + "/f"), 0600u);
  EXPECT_EQ(ModeOf(elsewhere) & 0022, 0u);
  ::unlink(base.c_str());
}

// An elevated run works for the user who asked for it: pkexec names that
// user in PKEXEC_UID, the user database gives the home (a fake one here, in
// the test's own HOME), and the run repairs that user's default folders,
// never a path it was given, never through a link.
class ElevatedRepairForAUser : public ::testing::Test {
 protected:
  // Needs no real account, since the lookup set in SetUp answers for it. It serves as both user id
  // and group id.
  static constexpr uint32_t kUser = 1234;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's folders in another user's home";
    home = kobtest::MakeTempDir("home-of-" + std::to_string(kUser));
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // The lookup knows this one user and reports any other as unknown. It holds a pointer to the
    // fixture, so TearDown must replace it before the fixture goes away.
    SetUserAccountLookup([this](uint32_t uid, UserAccount& account) {
      if (uid != kUser) return false;
      account = {kUser, kUser, home};
      return true;
    });
    const char* before = std::getenv("PKEXEC_UID");
    // Copied into a string because setenv may invalidate the pointer that getenv returned. The
    // flag beside it tells an unset variable from an empty one, so TearDown can restore either.
    if (before) saved = before;
    hadSaved = before != nullptr;
    ::setenv("PKEXEC_UID", std::to_string(kUser).c_str(), 1);
  }
  void TearDown() override {
    if (hadSaved)
      ::setenv("PKEXEC_UID", saved.c_str(), 1);
    else
      ::unsetenv("PKEXEC_UID");
    // An empty function takes the place of the test's lookup.
    SetUserAccountLookup(UserAccountLookup());
  }
  // Looks at the entry itself, not through a link. The failure value equals neither root's id nor
  // kUser, so a path that is not there cannot pass an ownership check.
  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::string home, saved;
  bool hadSaved = false;
};

TEST_F(ElevatedRepairForAUser, TheRequestingUsersDefaultFoldersAreGivenBack) {
  const std::string shared = home + "/.local/share/Shared";
  // The roots come from the home of the user named in PKEXEC_UID, not from the environment of the
  // elevated run. The order matters to callers that take them by index.
  EXPECT_EQ(ElevatedRepairRoots(), (std::vector<std::string>{shared + "/Corvane", shared + "/Kobrinth"}));
  for (const std::string& folder : {home + "/.local", home + "/.local/share", shared}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    // The folders on the way already belong to the user, so what root owns starts at the data
    // folder.
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  // Left to root by an earlier run: the user can write none of it.
  const std::string data = shared + "/Corvane";
  // The first entry, with its empty path, makes the data folder itself. Everything made here
  // belongs to root, because the test runs as root.
  Build(data, {{"", 0755}, {"Setup/", 0700}, {"Setup/state.bin", 0600}, {"data.bin", 0600}});
  // A link in the folder to somewhere else: never followed.
  const std::string outside = kobtest::MakeTempDir("somewhere-else");
  Build(outside, {{"f", 0600}});
  ::chmod(outside.c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/escape").c_str()), 0);

  ScopedSink log;
  // The depth is 0, yet entries two levels down must come out repaired: a folder that has to be
  // given back is walked in full.
  EXPECT_TRUE(FixPermissions(data, 0, true));
  for (const auto& [path, mode] : std::map<std::string, mode_t>{
           {data, 0755}, {data + "/Setup", 0755}, {data + "/Setup/state.bin", 0644}, {data + "/data.bin", 0644}}) {
    // Owner and mode are both checked, because a file at 0644 that root still owns could be read
    // but not written by the user.
    EXPECT_EQ(OwnerOf(path), kUser) << path;
    EXPECT_EQ(ModeOf(path), mode) << path;
  }
  EXPECT_TRUE(log.sink.Has("I Successfully gave '" + data + "' to user 1234"));
  // The link lies inside the repaired folder, and even its own ownership stays with root.
  EXPECT_EQ(OwnerOf(data + "/escape"), 0u);
  EXPECT_EQ(OwnerOf(outside), 0u);
  EXPECT_EQ(ModeOf(outside), 0700u);
  EXPECT_EQ(OwnerOf(outside + "/f"), 0u);
  EXPECT_EQ(ModeOf(outside + "/f"), 0600u);
}

TEST_F(ElevatedRepairForAUser, NoOtherPathIsRepaired) {
  // Folders a command line could name: root's own default folder, another
  // user's tree, the user's home itself.
  const std::string rootsOwn = FolderPathForSpec(FourCharCode("sdat"), false) + "/Corvane";
  const std::string other = kobtest::MakeTempDir("another-user");
  Build(other, {{"f", 0600}});
  // The home and Shared lie above the allowed folders. Being a parent of one is not enough, since
  // a repair from there would reach everything else below.
  for (const std::string& path : {rootsOwn, other, home, home + "/.local/share/Shared"}) {
    ScopedSink log;
    EXPECT_FALSE(FixPermissions(path, -1, true)) << path;
    EXPECT_TRUE(log.sink.Has("E Refusing to change the permissions of '" + path +
                             "' with administrator rights: it is not one of the product's folders"))
        << path;
  }
  EXPECT_EQ(ModeOf(other + "/f"), 0600u);
  EXPECT_EQ(OwnerOf(other + "/f"), 0u);
  // The user's default folder reached through a link is refused too.
  ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0755), 0);
  // The path asked for below now reads exactly like the user's default folder but ends up in the
  // other tree, so comparing names cannot be enough.
  ASSERT_EQ(::symlink(other.c_str(), (home + "/.local/share").c_str()), 0);
  ::mkdir((other + "/Shared").c_str(), 0755);
  ::mkdir((other + "/Shared/Corvane").c_str(), 0700);
  EXPECT_FALSE(FixPermissions(home + "/.local/share/Shared/Corvane", -1, true));
  // Still 0700 and still root's: the refusal comes before any change.
  EXPECT_EQ(ModeOf(other + "/Shared/Corvane"), 0700u);
  EXPECT_EQ(OwnerOf(other + "/Shared/Corvane"), 0u);
}

// Only a plain decimal user id that the user database knows names a user;
// otherwise the run's own default folders stay the roots.
TEST_F(ElevatedRepairForAUser, WhatNamesTheUser) {
  // The expected first root whenever the variable names nobody.
  const std::string own = FolderPathForSpec(FourCharCode("sdat"), false) + "/Corvane";
  struct Case {
    const char* value;  // nullptr: unset
    bool named;
  };
  // "-1234" and " 1234" are forms that a lenient parser such as strtol accepts, and "12a4" would
  // be cut to 12. "1235" is well formed but unknown to the lookup, and "99999999999" does not fit
  // in 32 bits.
  const Case cases[] = {{"1234", true},   {nullptr, false}, {"", false},     {"12a4", false},
                        {"-1234", false}, {" 1234", false}, {"1235", false}, {"99999999999", false}};
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("PKEXEC_UID", c.value, 1);
    else
      ::unsetenv("PKEXEC_UID");
    UserAccount account;
    EXPECT_EQ(GetRequestingUser(account), c.named) << (c.value ? c.value : "(unset)");
    // A value that names no user does not stop the run; it only leaves the run's own folders as
    // the roots.
    EXPECT_EQ(ElevatedRepairRoots().at(0), c.named ? home + "/.local/share/Shared/Corvane" : own)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(PermissionRepairTest, ASingleFileIsRepairedByItself) {
  std::string root = NewTree("single");
  Build(root, {{"one", 0600}, {"two", 0600}});
  ScopedSink log;
  // The path may name a file instead of a folder; its neighbour "two" must keep 0600.
  EXPECT_TRUE(FixPermissions(root + "/one", -1, false));
  EXPECT_EQ(ModeOf(root + "/one"), 0644u);
  EXPECT_EQ(ModeOf(root + "/two"), 0600u);
  EXPECT_TRUE(log.sink.Has("I Successfully repaired the file permissions of '" + root + "/one'"));
}

// A run without rights over files of another user: the repair fails, says
// which file, and goes on with the rest. Made as root by handing the tree to
// root and running the repair in a child that has become "nobody".
TEST(PermissionRepairTest, AFileOfAnotherUserFailsAndTheWalkGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  std::string root = NewTree("other");
  Build(root, {{"theirs", 0600}, {"sub/", 0700}});
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown((root + "/sub").c_str(), nobody, nobody), 0);
  // With the file owned by root, a chmod by "nobody" fails even though the folder around it
  // belongs to "nobody".
  ASSERT_EQ(::chown((root + "/theirs").c_str(), 0, 0), 0);
  // A second call adds an entry to the same tree. This file is one the child can repair, which
  // proves that the walk did not end at the failure.
  Build(root, {{"mine", 0600}});
  ASSERT_EQ(::chown((root + "/mine").c_str(), nobody, nobody), 0);
  // The child must be able to reach the tree.
  const std::string& sandbox = kobtest::SandboxDir();
  // Adds the execute bit for group and others to every folder from the sandbox down to the tree. A
  // process must be able to search each folder on a path to reach its end; read permission is not
  // needed for that.
  for (size_t at = sandbox.size(); at <= root.size(); ++at)
    if (at == root.size() || root[at] == '/') {
      struct stat st {};
      std::string part = root.substr(0, at);
      if (::stat(part.c_str(), &st) == 0) ::chmod(part.c_str(), (st.st_mode & 07777) | 0011);
    }
  ::chmod(sandbox.c_str(), 0711);

  // The rights are dropped in a child so that the test process itself stays root.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer change it. Exit
    // code 3 keeps a failed switch apart from a failed repair, and _exit leaves without running
    // the exit handlers inherited from the test program.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::_exit(FixPermissions(root, -1, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fatal, because the exit code has a meaning only if the child ended normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the repair must report the file it could not fix";
  EXPECT_EQ(ModeOf(root + "/theirs"), 0600u);
  EXPECT_EQ(ModeOf(root + "/mine"), 0644u) << "the walk goes on after a failure";
}

TEST(PermissionRepairTest, MissingPathHasNothingToRepair) {
  // The folder exists but the entry below it does not, and that counts as success.
  EXPECT_TRUE(FixPermissions(NewTree("gone") + "/missing", -1, false));
}

// Reads the present attributes first and changes a single bit, so the others survive. Returns
// false where the file cannot be opened or the file system does not support the request, which the
// test below uses to skip itself.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(PermissionRepairTest, ImmutableFlagIsClearedBeforeTheModeChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can set the immutable attribute";
  std::string root = NewTree("immutable");
  Build(root, {{"locked", 0600}});
  std::string locked = root + "/locked";
  if (!SetImmutable(locked, true)) GTEST_SKIP() << "the file system keeps no immutable attribute";
  uint32_t flags = 0;
  ASSERT_TRUE(GetImmutableFlags(locked, flags));
  // Linux has one immutable attribute, and it is reported as both flags together.
  EXPECT_EQ(flags, kUserImmutableFlag | kSystemImmutableFlag);
  // The mode 0600 would allow the owner to write, but an immutable file refuses writing whatever
  // its mode says, so the access checks take the flag into account.
  EXPECT_FALSE(CheckOwnerAccess(locked, kAccessWrite));
  EXPECT_FALSE(CheckAllAccess(locked, kAccessWrite));

  // The kernel refuses chmod on an immutable file, even for root, so reaching 0644 requires the
  // flag to be cleared first.
  EXPECT_TRUE(FixPermissions(root, -1, true));
  ASSERT_TRUE(GetImmutableFlags(locked, flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(ModeOf(locked), 0644u);
  // Cleans up in case the repair did not: an immutable file could not be deleted with the rest of
  // the folder.
  SetImmutable(locked, false);
}

TEST(PermissionRepairTest, Primitives) {
  std::string root = NewTree("prim");
  // 0640 gives the owner read and write but others nothing, and 0751 lets everyone enter the
  // folder; the checks below rest on these bits.
  Build(root, {{"f", 0640}, {"d/", 0751}});
  std::string f = root + "/f";
  EXPECT_TRUE(CheckOwnerAccess(f, kAccessRead | kAccessWrite));
  EXPECT_FALSE(CheckOwnerAccess(f, kAccessExecute));
  // CheckAllAccess wants the access for owner, group and others alike, and others cannot read a
  // 0640 file.
  EXPECT_FALSE(CheckAllAccess(f, kAccessRead));
  EXPECT_FALSE(CheckAllAccess(root + "/none", kAccessRead));
  EXPECT_FALSE(CheckOwnerAccess(root + "/none", kAccessRead));
  EXPECT_TRUE(CheckAllAccess(root + "/d", kAccessExecute));
  // Succeeds on a file without any flags; only a path that does not exist makes it fail.
  EXPECT_TRUE(ClearImmutableFlags(f));
  EXPECT_FALSE(ClearImmutableFlags(root + "/none"));

  // The mask is what everyone must be able to do. The file is at 0640, so the given mode is
  // applied.
  EXPECT_TRUE(EnsureAccess(f, 0644, kAccessRead));
  EXPECT_EQ(ModeOf(f), 0644u);
  EXPECT_TRUE(EnsureAccess(f, 0600, kAccessRead));  // already met: nothing changes
  EXPECT_EQ(ModeOf(f), 0644u);
  // Writing for all is not met by 0644, and 0600 would not provide it either.
  EXPECT_FALSE(EnsureAccess(f, 0600, kAccessWrite));  // the mode given cannot meet the mask
  EXPECT_FALSE(EnsureAccess(root + "/none", 0644, kAccessRead));

  EXPECT_TRUE(RepairTreePermissions(root, true));
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_EQ(ModeOf(root + "/d"), 0755u);
  EXPECT_EQ(ModeOf(f), 0644u);
  // Unlike FixPermissions, this function reports a path that does not exist as a failure.
  EXPECT_FALSE(RepairTreePermissions(root + "/none", true));
}

// What EnsureAccess applies for the asked mode: never write for group or
// others, except on a folder asked for with the sticky bit.
struct AccessCase {
  const char* name;
  bool folder;
  // The mode passed in, while applied is the mode the entry has afterwards and mask the access
  // that all must end up with.
  uint32_t asked;
  int32_t mask;
  mode_t applied;
  bool result;
};

TEST(PermissionRepairTest, EnsureAccessNeverGivesGroupOrOthersWrite) {
  // Write for group and others is taken off before the result is judged: 0662 becomes 0640, which
  // others cannot read, so a read mask fails. The reduced mode is applied even in the rows that
  // fail. Set-user-ID, set-group-ID and file type bits are dropped too, so 06755 gives 0755. Only
  // a folder with the sticky bit keeps write for all, because there users cannot delete each
  // other's entries.
  const AccessCase cases[] = {
      {"file asked 0644 gets it", false, 0644, kAccessRead, 0644, true},
      {"file asked 0666 gets 0644", false, 0666, kAccessRead, 0644, true},
      {"file asked 0777 gets 0755", false, 0777, kAccessRead | kAccessExecute, 0755, true},
      {"file asked 0662 gets 0640 and misses read for all", false, 0662, kAccessRead, 0640, false},
      {"file asked write for all cannot get it", false, 0666, kAccessWrite, 0644, false},
      {"file asked with the sticky bit still loses group/other write", false, 01666, kAccessRead, 01644, true},
      {"folder asked 0777 gets 0755", true, 0777, kAccessRead | kAccessExecute, 0755, true},
      {"folder asked 0775 gets 0755", true, 0775, kAccessRead, 0755, true},
      {"open folder asked 01777 keeps it", true, 01777, kAccessRead | kAccessWrite | kAccessExecute, 01777, true},
      {"open folder asked 01666 keeps it", true, 01666, kAccessRead | kAccessWrite, 01666, true},
      {"folder asked write for all without the sticky bit cannot get it", true, 0777, kAccessWrite, 0755, false},
      {"only the permission bits are applied", false, 0100666, kAccessRead, 0644, true},
      {"file asked set-user-ID and set-group-ID gets neither", false, 06755, kAccessRead | kAccessExecute, 0755, true},
      {"folder asked set-group-ID does not get it", true, 02755, kAccessRead, 0755, true},
  };
  const std::string root = NewTree("ensure");
  int index = 0;
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "/e" + std::to_string(index++);
    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      kobtest::WriteFile(path, "data");
      // Fixes the starting mode, which would otherwise depend on the umask, at one that does not
      // meet any of the masks.
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    EXPECT_EQ(EnsureAccess(path, c.asked, c.mask), c.result);
    EXPECT_EQ(ModeOf(path), c.applied) << std::oct << ModeOf(path);
  }
}

TEST(PermissionRepairTest, EnsureAccessOf0666GivesAFile0644) {
  const std::string root = NewTree("ensure0666");
  const std::string f = root + "/installed";
  kobtest::WriteFile(f, "data");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // Asking for 0666 succeeds because only reading for all is required, and 0644 provides that.
  EXPECT_TRUE(EnsureAccess(f, 0666, kAccessRead));
  EXPECT_EQ(ModeOf(f), 0644u);
  EXPECT_TRUE(CheckOwnerAccess(f, kAccessRead | kAccessWrite));
  EXPECT_FALSE(CheckAllAccess(f, kAccessWrite));
}

TEST(PermissionRepairTest, TreeRepairStopsEleventhLevelDown) {
  std::string root = NewTree("deep");
  std::vector<Node> nodes;
  std::string rel;
  for (int level = 1; level <= 12; ++level) {
    // The path grows with each turn, "d1/", then "d1/d2/", which lists parents before children as
    // Build requires.
    rel += "d" + std::to_string(level) + "/";
    nodes.push_back({rel, 0700});
  }
  Build(root, nodes);
  EXPECT_TRUE(RepairTreePermissions(root, true));
  std::string p = root;
  for (int level = 1; level <= 12; ++level) {
    p += "/d" + std::to_string(level);
    // The root counts as level 0. Levels 1 to 11 are repaired to 0755 and the twelfth keeps its
    // 0700, while the call as a whole still reports success.
    EXPECT_EQ(ModeOf(p), level <= 11 ? 0755u : 0700u) << level;
  }
}

TEST(PermissionRepairTest, SharedFolders) {
  const std::string data = std::getenv("XDG_DATA_HOME");
  EXPECT_EQ(GetSharedMakerFolder(), data + "/Shared/Kobrinth");
  EXPECT_EQ(GetUserPreferencesFolder(), std::string(std::getenv("XDG_CONFIG_HOME")));
  // The flag chooses the folder: false the shared one, true the user's preferences.
  EXPECT_EQ(GetPreferencesOrSharedFolder(false), GetSharedMakerFolder());
  EXPECT_EQ(GetPreferencesOrSharedFolder(true), GetUserPreferencesFolder());
  EXPECT_EQ(ElevatedRepairRoots().at(1), GetSharedMakerFolder());

  ::rmdir(GetSharedMakerFolder().c_str());
  // A folder that does not exist counts as not readable.
  EXPECT_FALSE(IsSharedFolderOwnerReadable(false));
  ::rmdir((data + "/Shared").c_str());
  // The parent was removed as well, so the repair has to make the whole way down, not just the
  // last folder.
  EXPECT_TRUE(RepairSharedFolder(false));  // created
  EXPECT_TRUE(IsSharedFolderOwnerReadable(false));
  // Neither it nor a parent made on the way is writable by group or others.
  EXPECT_EQ(ModeOf(data + "/Shared") & 022, 0u);
  EXPECT_EQ(ModeOf(data) & 022, 0u);
  EXPECT_EQ(ModeOf(GetSharedMakerFolder()), 0755u);
  // The second way through the repair: the folder exists but is closed to others, and is brought
  // back to 0755.
  ASSERT_EQ(::chmod(GetSharedMakerFolder().c_str(), 0700), 0);
  EXPECT_TRUE(RepairSharedFolder(false));  // repaired
  EXPECT_EQ(ModeOf(GetSharedMakerFolder()), 0755u);
  EXPECT_EQ(IsRoot(), ::geteuid() == 0);
}

}  // namespace
}  // namespace Bootstrapper
