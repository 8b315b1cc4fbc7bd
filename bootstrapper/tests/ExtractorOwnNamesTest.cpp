// The extractor's own names (".temp" and ".trash" items directly in the
// root) are never a package's names, its commit deletes only what it moved
// aside itself, and it flushes the root once the new names are in place.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/tests/ExtractorTestSupport.h"
#include "bootstrapper/tests/ServicesTestSupport.h"
#include "standins/package/PackageBuilder.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;
using servicestest::PathExists;

namespace {

class ExtractorOwnNamesTest : public extractortest::PackageFixture {
 protected:
  void SetUp() override {
    MakeRoot("ownnames");
    // What an earlier update installed; a refused package leaves it alone.
    ::mkdir((root + "/X").c_str(), 0755);
    kobtest::WriteFile(root + "/X/old", "old x");
    kobtest::WriteFile(root + "/keep.txt", "keep");
    GetExtractorHooks().sleep = [](uint32_t) {};
  }
};

struct OwnNameCase {
  const char* what;
  std::vector<kobstandin::PackageEntry> entries;
  bool refused;                     // error 54, nothing installed
  std::vector<const char*> placed;  // present after a completed extraction
};

}  // namespace

// A top-level item named like the extractor's own items: the five-byte
// ".trash" file was deleted by the commit right after it was installed, and
// "X" beside "X.temp" made the commit depend on the folder's order.
TEST_F(ExtractorOwnNamesTest, PackageNamesThatAreTheExtractorsOwn) {
  const std::vector<OwnNameCase> cases = {
      {"a top-level .trash file", {{"a.trash", "five!"}}, true, {}},
      {"X beside X.temp", {{"X\\f", "x"}, {"X.temp\\f", "temp"}}, true, {}},
      {"X.temp before X", {{"X.temp\\f", "temp"}, {"X\\f", "x"}}, true, {}},
      {"a top-level .temp file", {{"notes.temp", "t"}}, true, {}},
      {"a .trash folder", {{"Y.trash\\inner.txt", "y"}}, true, {}},
      {"the suffixes deeper down", {{"X\\a.trash", "a"}, {"X\\b.temp\\c", "c"}}, false, {"X/a.trash", "X/b.temp/c"}},
      {"a suffix inside a name", {{"x.temporary", "x"}, {"y.trashcan", "y"}}, false, {"x.temporary", "y.trashcan"}},
  };
  for (const OwnNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    Extractor extractor(Package(c.entries), root, &controller);
    int code = 0;
    try {
      extractor.Extract("");
    } catch (const BootstrapperException& e) {
      code = e.code;
    }
    if (c.refused) {
      EXPECT_EQ(code, 54);
      EXPECT_EQ(kobtest::ReadFile(root + "/X/old"), "old x");
      EXPECT_FALSE(PathExists(root + "/a.trash"));
      EXPECT_FALSE(PathExists(root + "/Y.trash"));
    } else {
      EXPECT_EQ(code, 0);
      for (const char* name : c.placed) EXPECT_TRUE(PathExists(root + "/" + name)) << name;
      EXPECT_TRUE(extractor.Verify(""));
    }
    EXPECT_EQ(kobtest::ReadFile(root + "/keep.txt"), "keep");
  }
}

// A ".trash" item that the commit did not make stays where it is.
TEST_F(ExtractorOwnNamesTest, CommitDeletesOnlyWhatItMovedAside) {
  bool planted = false;
  GetExtractorHooks().rename = [&](const std::string& from, const std::string& to) {
    if (!planted) {
      kobtest::WriteFile(root + "/foreign.trash", "not the extractor's");
      planted = true;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
  };
  Extractor extractor(Package({{"X\\new", "new x"}}), root, &controller);
  extractor.Extract("");
  EXPECT_TRUE(planted);
  EXPECT_EQ(kobtest::ReadFile(root + "/X/new"), "new x");
  EXPECT_FALSE(PathExists(root + "/X.trash"));
  EXPECT_EQ(kobtest::ReadFile(root + "/foreign.trash"), "not the extractor's");
}

// The root is flushed after the new names are in place and before the old
// copies are deleted.
TEST_F(ExtractorOwnNamesTest, CommitFlushesTheRoot) {
  std::vector<std::string> synced;
  std::vector<bool> oldCopyPresent;
  GetExtractorHooks().syncFolder = [&](const std::string& folder) {
    synced.push_back(folder);
    oldCopyPresent.push_back(PathExists(root + "/X.trash"));
    return true;
  };
  Extractor extractor(Package({{"X\\new", "new x"}}), root, &controller);
  extractor.Extract("");
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.front(), root);
  EXPECT_TRUE(oldCopyPresent.front());
  EXPECT_FALSE(PathExists(root + "/X.trash"));
}
