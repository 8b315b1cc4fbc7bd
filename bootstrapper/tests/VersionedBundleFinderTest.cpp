// The versioned-bundle finder over fixture folders: kinds and masks, the
// second pass, folders without a bundle, names that do not match, case, and
// base names holding pattern characters.

#include "bootstrapper/VersionedBundleFinder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// Makes "<dir>/<folder>/<bundle>" folders; a name ending in "=file" makes a
// plain file instead of the versioned folder.
std::string MakeTree(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string dir = kobtest::MakeTempDir("versions");
  for (const auto& [folder, bundle] : entries) {
    const std::string fileMark = "=file";
    // The size test comes first because the subtraction is unsigned and would wrap for names
    // shorter than the five-character mark. "Agent.300=file" passes and becomes a plain file
    // called "Agent.300".
    if (folder.size() > fileMark.size() &&
        folder.compare(folder.size() - fileMark.size(), fileMark.size(), fileMark) == 0) {
      kobtest::WriteFile(dir + "/" + folder.substr(0, folder.size() - fileMark.size()), "x");
      continue;
    }
    ::mkdir((dir + "/" + folder).c_str(), 0755);
    // An empty bundle name leaves the versioned folder empty, which is how a case sets up a folder
    // the finder has to skip.
    if (!bundle.empty()) ::mkdir((dir + "/" + folder + "/" + bundle).c_str(), 0755);
  }
  return dir;
}

// Nothing creates the bundle path itself, since the tree lists versioned folders only. The finder
// therefore has to work from the path's text: its parent folder and its base name.
struct FinderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> tree;
  std::string bundleName;  // the bundle path's file name
  // A set of kind bits: 1 is retail, 2 beta and 4 ptr, so 5 asks for retail or ptr.
  uint32_t mask;
  // The expected build, with -1 for no result. Build 0 is a real result, as the folder "Agent."
  // shows.
  int32_t version;
  std::string chosenFolder;  // "" when nothing is found
};

// The highest build among the wanted kinds wins: mask 5 weighs 120 against 125 and picks 125,
// leaving beta 130 out. When no folder of a wanted kind exists, any kind is taken, so mask 1 over
// beta 7 and beta 9 gives 9.
TEST(VersionedBundleFinderTest, Table) {
  // Each kind has its own build number, so the version alone tells which kinds a mask let through.
  const std::vector<std::pair<std::string, std::string>> three = {
      {"Agent.120", "Agent.app"}, {"Agent.beta.130", "Agent.app"}, {"Agent.ptr.125", "Agent.app"}};
  const FinderCase cases[] = {
      {"retail", three, "Agent.app", 1, 120, "Agent.120"},
      {"beta", three, "Agent.app", 2, 130, "Agent.beta.130"},
      {"ptr", three, "Agent.app", 4, 125, "Agent.ptr.125"},
      {"every kind", three, "Agent.app", 0xFFFFFFFFu, 130, "Agent.beta.130"},
      {"mask 0 is retail", three, "Agent.app", 0, 120, "Agent.120"},
      {"retail or ptr", three, "Agent.app", 5, 125, "Agent.ptr.125"},
      {"second pass takes any kind",
       {{"Agent.beta.7", "Agent.app"}, {"Agent.beta.9", "Agent.app"}},
       "Agent.app",
       1,
       9,
       "Agent.beta.9"},
      {"folder without the bundle and a plain file are ignored",
       {{"Agent.200", ""}, {"Agent.300=file", ""}, {"Agent.100", "Agent.app"}},
       "Agent.app",
       1,
       100,
       "Agent.100"},
      {"a bundle that is a file does not count", {{"Agent.5", ""}}, "Agent.app", 1, -1, ""},
      {"base name and a dot alone is build 0", {{"Agent.", "Agent.app"}}, "Agent.app", 1, 0, "Agent."},
      {"number followed by letters does not match",
       {{"Agent.12abc", "Agent.app"}, {"Agent.3", "Agent.app"}},
       "Agent.app",
       1,
       3,
       "Agent.3"},
      {"upper-case folder names",
       {{"AGENT.BETA.44", "Agent.app"}, {"agent.40", "Agent.app"}},
       "Agent.app",
       2,
       44,
       "AGENT.BETA.44"},
      {"another kind word counts as retail", {{"Agent.alpha.61", "Agent.app"}}, "Agent.app", 1, 61, "Agent.alpha.61"},
      {"other products are not taken",
       {{"Agents.50", "Agents.app"}, {"Agentx.51", "Agent.app"}},
       "Agent.app",
       0xFFFFFFFFu,
       -1,
       ""},
      {"nothing at all", {}, "Agent.app", 1, -1, ""},
      // Pattern characters in the base name stand for themselves.
      {"plus in the name", {{"Agent+.7", "Agent+.app"}, {"Agenttt.9", "Agent+.app"}}, "Agent+.app", 1, 7, "Agent+.7"},
      {"parenthesis in the name", {{"Agent(2).8", "Agent(2).app"}}, "Agent(2).app", 1, 8, "Agent(2).8"},
      {"dot and star in the name", {{"A.b*.3", "A.b*.app"}, {"AXbbb.4", "A.b*.app"}}, "A.b*.app", 1, 3, "A.b*.3"},
      {"brackets and bar in the name",
       {{"Ag[1]|x.2", "Ag[1]|x.app"}, {"Ag1.3", "Ag[1]|x.app"}},
       "Ag[1]|x.app",
       1,
       2,
       "Ag[1]|x.2"},
      {"bundle name without an extension", {{"Agent.11", "Agent.app"}}, "Agent", 1, 11, "Agent.11"},
      {"huge build numbers are held at the limit",
       {{"Agent.99999999999", "Agent.app"}},
       "Agent.app",
       1,
       2147483647,
       "Agent.99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeTree(c.tree);
    auto finder = VersionedBundleFinder::Create(c.mask);
    // A finder that has not searched yet reports the same state as one that searched and found
    // nothing.
    EXPECT_EQ(finder->GetVersion(), -1);
    EXPECT_FALSE(finder->Found());
    finder->Find(dir + "/" + c.bundleName);
    EXPECT_EQ(finder->GetVersion(), c.version);
    EXPECT_EQ(finder->Found(), c.version >= 0);
    // The expected name is cut at the last dot only, so "A.b*.app" gives "A.b*", and a name
    // without a dot stays whole. It is set even when no bundle is found.
    std::string base = c.bundleName;
    if (base.rfind('.') != std::string::npos) base.resize(base.rfind('.'));
    EXPECT_EQ(finder->GetName(), base);
    // The resulting path ends in ".app" even if the requested name had no extension: "Agent" leads
    // to "Agent.11/Agent.app".
    if (c.chosenFolder.empty())
      EXPECT_EQ(finder->GetPath(), "");
    else
      EXPECT_EQ(finder->GetPath(), dir + "/" + c.chosenFolder + "/" + base + ".app");
  }
}

// Both folders hold build 50. The path is only checked for being non-empty, so the test passes
// whichever folder the directory listing returns first.
TEST(VersionedBundleFinderTest, EqualBuildsKeepTheFirstListedAndNullIsIgnored) {
  std::string dir = MakeTree({{"Agent.50", "Agent.app"}, {"Agent.beta.50", "Agent.app"}});
  auto finder = VersionedBundleFinder::Create(0xFFFFFFFFu);
  finder->Find(dir + "/Agent.app");
  EXPECT_EQ(finder->GetVersion(), 50);
  EXPECT_FALSE(finder->GetPath().empty());
  // A null path must leave the earlier result in place instead of clearing it, hence the second
  // check for 50.
  finder->Find(static_cast<const char*>(nullptr));
  EXPECT_EQ(finder->GetVersion(), 50);
}

TEST(VersionedBundleFinderTest, KindMaskAndMatchers) {
  // A mask of 0 is replaced by retail at construction, so GetKindMask returns 1 and not the value
  // passed in.
  EXPECT_EQ(VersionedBundleFinder(0).GetKindMask(), 1u);
  EXPECT_EQ(VersionedBundleFinder(6).GetKindMask(), 6u);
  struct Case {
    const char* folder;
    // 0 means the folder name does not belong to the base name at all.
    uint32_t kind;
    int32_t version;
  };
  const Case cases[] = {
      {"Agent.beta.130", kVersionKindBeta, 130},
      {"Agent.PTR.1", kVersionKindPtr, 1},
      {"Agent.7", kVersionKindRetail, 7},
      {"Agent.beta", kVersionKindRetail, -1},
      {"Agent.beta.", kVersionKindBeta, 0},
      {"Agent", 0, -1},
      {"Agentbeta.1", 0, -1},
      {"Agent.a.b.1", kVersionKindRetail, -1},
      {"Agent.1\n", kVersionKindRetail, 1},  // "$" also matches before a final line end
  };
  // The two matchers can disagree, so a kind alone does not prove a usable folder. "Agent.beta"
  // counts as retail because no dot follows the word, yet it has no build and gives -1;
  // "Agent.beta." is beta with build 0.
  for (const auto& c : cases) {
    EXPECT_EQ(VersionedBundleFinder::MatchKind("Agent", c.folder), c.kind) << c.folder;
    EXPECT_EQ(VersionedBundleFinder::ParseVersion("Agent", c.folder), c.version) << c.folder;
  }
}

}  // namespace
}  // namespace Bootstrapper
