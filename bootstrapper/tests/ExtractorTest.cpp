// The extractor: temporary names and the commit, leftovers, rollback,
// checked names, modes, disk space, quit and verification, over packages
// made by the package builder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/Enumerator.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/tests/ExtractorTestSupport.h"
#include "bootstrapper/tests/ServicesTestSupport.h"
#include "standins/package/PackageBuilder.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;
using namespace Kobrinth::Vexpak;
using servicestest::ModeOf;
using servicestest::PathExists;

namespace {

// The literal is split after "\x7f" because a hex escape takes every hex digit that follows, so
// the E of ELF would be read as part of it. The explicit length 7 covers 7f, E, L, F, 02, 01 and
// 01; with the 64 x's the string is 71 bytes long, a size the disk space test relies on.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(64, 'x');

// Adds to the package fixture a sleep hook that records instead of waiting, so tests that make the
// commit retry run at full speed and can check how often and how long it would have paused.
class ExtractorTest : public extractortest::PackageFixture {
 protected:
  void SetUp() override {
    MakeRoot("extract");
    GetExtractorHooks().sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
  }
  // All three files sit under Agent.app, so the commit has a single top-level item to rename. The
  // tag ends up in every file's content, which lets a test tell a new copy from an old one.
  static std::vector<kobstandin::PackageEntry> AgentEntries(const std::string& tag) {
    return {{"Agent.app\\Contents\\Info.plist", "<plist>" + tag + "</plist>"},
            {"Agent.app\\Contents\\MacOS\\Agent", kElf + tag},
            {"Agent.app\\Contents\\Resources\\notes.txt", "notes " + tag}};
  }

  // Picks one value out of every recorded report of the given function, in recording order. A
  // report with too few values gives "?", so the comparison in the test fails visibly instead of
  // reading past the end.
  std::vector<std::string> Reports(const std::string& function, size_t index) {
    std::vector<std::string> out;
    for (const auto& r : Analytics::RecordedReports(function))
      out.push_back(index < r.values.size() ? r.values[index] : "?");
    return out;
  }

  // Milliseconds of each requested pause, in order; an empty list means that nothing was retried.
  std::vector<uint32_t> sleeps;
};

}  // namespace

// The folder is replaced as a whole, not merged: old.txt is not in the package and has to be gone
// afterwards.
TEST_F(ExtractorTest, ReplacesAnExistingBundleWithoutLeftovers) {
  ::mkdir((root + "/Agent.app").c_str(), 0755);
  kobtest::WriteFile(root + "/Agent.app/old.txt", "old");
  Extractor extractor(Package(AgentEntries("new")), root, &controller);
  extractor.Extract("");
  EXPECT_EQ(extractor.FilesExtracted(), 3u);
  EXPECT_EQ(kobtest::ReadFile(root + "/Agent.app/Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_FALSE(PathExists(root + "/Agent.app/old.txt"));
  EXPECT_FALSE(PathExists(root + "/Agent.app.temp"));
  EXPECT_FALSE(PathExists(root + "/Agent.app.trash"));
  EXPECT_TRUE(extractor.Verify(""));
  EXPECT_TRUE(sleeps.empty());
}

// These entries give only a name and content, no mode. The two files expected to be executable
// start with "#!" and with the ELF bytes; the plain text file gets 0644.
TEST_F(ExtractorTest, TopLevelFileAndModes) {
  Extractor extractor(Package({{"file.txt", "plain"}, {"run.sh", "#!/bin/sh\necho\n"}, {"bin\\tool", kElf}}), root,
                      &controller);
  extractor.Extract("");
  EXPECT_EQ(kobtest::ReadFile(root + "/file.txt"), "plain");
  EXPECT_EQ(ModeOf(root + "/file.txt"), 0644);
  EXPECT_EQ(ModeOf(root + "/run.sh"), 0755);
  EXPECT_EQ(ModeOf(root + "/bin/tool"), 0755);
  EXPECT_EQ(ModeOf(root + "/bin"), 0755);
}

TEST_F(ExtractorTest, LeftoversAreRemovedAndALoneMovedAsideCopyComesBack) {
  ::mkdir((root + "/x.temp").c_str(), 0755);
  kobtest::WriteFile(root + "/x.temp/junk", "j");
  // y exists beside y.trash, so the moved-aside copy is superfluous and gets deleted. Keep.trash
  // has no Keep beside it, so it is renamed back with its data.
  kobtest::WriteFile(root + "/y.trash", "old y");
  kobtest::WriteFile(root + "/y", "current y");
  ::mkdir((root + "/Keep.trash").c_str(), 0755);  // the only copy left by an earlier failed commit
  kobtest::WriteFile(root + "/Keep.trash/data", "precious");
  Extractor extractor(Package({{"file.txt", "new"}}), root, &controller);
  extractor.Extract("");
  EXPECT_FALSE(PathExists(root + "/x.temp"));
  EXPECT_FALSE(PathExists(root + "/y.trash"));
  EXPECT_EQ(kobtest::ReadFile(root + "/y"), "current y");
  EXPECT_EQ(kobtest::ReadFile(root + "/Keep/data"), "precious");
  EXPECT_FALSE(PathExists(root + "/Keep.trash"));
}

TEST_F(ExtractorTest, CommitRetriedAfterTwoFailures) {
  int calls = 0;
  GetExtractorHooks().rename = [&](const std::string& from, const std::string& to) {
    // The counter is raised only for sources containing ".temp", so moving old items aside does
    // not use up the two failures. Calls 1 and 2 fail and call 3 reaches the real rename.
    if (from.find(".temp") != std::string::npos && ++calls <= 2) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  };
  Extractor extractor(Package(AgentEntries("new")), root, &controller);
  extractor.Extract("");
  // One pause of 250 ms follows each failed attempt, and the success after them is reported as
  // well.
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{250, 250}));
  EXPECT_EQ(Reports("ReportErrorString", 1),
            (std::vector<std::string>{"Rename Temp Files Failure", "Rename Temp Files Failure",
                                      "Retry rename temporary files succeeded after failing"}));
  EXPECT_EQ(kobtest::ReadFile(root + "/Agent.app/Contents/Resources/notes.txt"), "notes new");
}

TEST_F(ExtractorTest, FailedCommitKeepsTheWorkingCopy) {
  ::mkdir((root + "/Agent.app").c_str(), 0755);
  kobtest::WriteFile(root + "/Agent.app/old.txt", "old");
  kobtest::WriteFile(root + "/other.txt", "other old");
  // Moving aside works; renaming the new copies into place always fails
  // for the second item, after the first one was already renamed.
  GetExtractorHooks().rename = [](const std::string& from, const std::string& to) {
    // Compares the last 14 characters of the source, the length of "other.txt.temp". Moving
    // other.txt aside and renaming any ".trash" copy back have other sources and still work, so
    // the rollback can succeed.
    if (from.size() > 10 && from.compare(from.size() - 14, 14, "other.txt.temp") == 0) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  };
  Extractor extractor(Package({{"Agent.app\\new.txt", "new"}, {"other.txt", "other new"}}), root, &controller);
  try {
    extractor.Extract("");
    FAIL() << "no exception";
  } catch (const BootstrapperException& e) {
    EXPECT_EQ(e.code, 55);
  }
  // Every attempt fails the same way, so five pauses are recorded before the extractor gives up
  // with error 55.
  EXPECT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(kobtest::ReadFile(root + "/Agent.app/old.txt"), "old");
  // Agent.app had already been switched to the new copy when other.txt failed, so the rollback
  // must undo that rename too, not just restore the failed item.
  EXPECT_FALSE(PathExists(root + "/Agent.app/new.txt"));
  EXPECT_EQ(kobtest::ReadFile(root + "/other.txt"), "other old");
  EXPECT_FALSE(PathExists(root + "/Agent.app.trash"));
  EXPECT_FALSE(PathExists(root + "/other.txt.trash"));

  // The next run, with renames working, replaces both.
  ResetExtractorHooks();
  Extractor again(archive, root, &controller);
  again.Extract("");
  EXPECT_EQ(kobtest::ReadFile(root + "/Agent.app/new.txt"), "new");
  EXPECT_EQ(kobtest::ReadFile(root + "/other.txt"), "other new");
}

TEST_F(ExtractorTest, NamesLeavingTheRootAreRefused) {
  // The second name enters a, returns to the root and then climbs one level above it, so looking
  // only for a leading ".." would miss it.
  const std::vector<std::string> names = {"..\\evil.txt", "a\\..\\..\\evil.txt", "\\abs.txt", "C:\\evil.txt"};
  int tried = 0;
  for (const std::string& name : names) {
    std::vector<kobstandin::PackageEntry> entries = {{name, "evil"}};
    std::string path = dir + "/bad" + std::to_string(++count) + ".vxp";
    std::string error;
    if (!kobstandin::WritePackage(path, entries, &error)) continue;  // the writer refused it itself
    ++tried;
    HKARCHIVE bad = 0;
    // Opened directly instead of through Package because the writer may refuse a name, which here
    // is no failure. The loop therefore has to close each handle itself.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &bad));
    Extractor extractor(bad, root, &controller);
    try {
      extractor.Extract("");
      ADD_FAILURE() << "accepted " << name;
    } catch (const BootstrapperException& e) {
      EXPECT_EQ(e.code, 54) << name;
    }
    EXPECT_FALSE(extractor.Verify("")) << name;
    KFileCloseArchive(bad);
    EXPECT_FALSE(PathExists(dir + "/evil.txt")) << name;
    EXPECT_FALSE(PathExists("/abs.txt")) << name;
  }
  // Without this the test would pass with nothing checked if the writer refused every name.
  EXPECT_GE(tried, 2);
}

TEST_F(ExtractorTest, DiskFullPerEntry) {
  GetExtractorHooks().freeSpace = [](const std::string& path) -> uint64_t {
    // Only paths containing MacOS see 10 free bytes, so Info.plist and notes.txt fit and the
    // failure belongs to one entry.
    return path.find("MacOS") != std::string::npos ? 10 : UINT64_MAX;
  };
  Extractor extractor(Package(AgentEntries("x")), root, &controller);
  try {
    extractor.Extract("");
    FAIL() << "no exception";
  } catch (const BootstrapperException& e) {
    EXPECT_EQ(e.code, 12);
  }
  auto codes = Analytics::RecordedReports("ReportErrorCode");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].values[1], "12");
  // The report carries the size of the entry that did not fit: 71 bytes of kElf plus the one-byte
  // tag "x", 72 in all.
  EXPECT_EQ(codes[0].values[2], std::to_string(kElf.size() + 1));
  EXPECT_FALSE(PathExists(root + "/Agent.app"));
}

TEST_F(ExtractorTest, QuitBeforeExtractOnlyClearsLeftovers) {
  kobtest::WriteFile(root + "/z.temp", "z");
  controller.quitRequested = true;
  Extractor extractor(Package(AgentEntries("x")), root, &controller);
  // A quit is not an error: Extract returns normally and the caller learns of it from Stopped.
  extractor.Extract("");
  EXPECT_TRUE(extractor.Stopped());
  EXPECT_EQ(extractor.FilesExtracted(), 0u);
  EXPECT_FALSE(PathExists(root + "/z.temp"));
  EXPECT_FALSE(PathExists(root + "/Agent.app"));
  EXPECT_TRUE(extractor.Verify(""));  // nothing looked at
}

// The extractor asks its progress link, whatever implements it, for the quit flag.
TEST_F(ExtractorTest, AQuitOfAPlainProgressLinkStopsTheExtraction) {
  struct QuitLink : ProgressReporter {
    bool IsQuitRequested() override { return true; }
    void SetProgressZone(int32_t, float) override {}
    int32_t GetProgressZone() override { return 0; }
  } link;
  Extractor extractor(Package(AgentEntries("x")), root, &link);
  extractor.Extract("");
  EXPECT_TRUE(extractor.Stopped());
  EXPECT_EQ(extractor.FilesExtracted(), 0u);
  EXPECT_FALSE(PathExists(root + "/Agent.app"));
}

TEST_F(ExtractorTest, VerifyCatchesOneChangedByte) {
  Extractor extractor(Package(AgentEntries("v")), root, &controller);
  extractor.Extract("");
  ASSERT_TRUE(extractor.Verify(""));
  std::string path = root + "/Agent.app/Contents/Resources/notes.txt";
  std::string content = kobtest::ReadFile(path);
  // Turns the t of "notes v" into u. The length stays at 7 bytes, so a check of the size alone
  // would not notice.
  content[2] ^= 1;
  kobtest::WriteFile(path, content);
  EXPECT_FALSE(extractor.Verify(""));
  auto failures = Reports("ReportErrorString", 1);
  ASSERT_EQ(failures, std::vector<std::string>{"Verify File failure"});
  // The report names the entry as the archive spells it, with backslashes, not the path on disk.
  EXPECT_EQ(Reports("ReportErrorString", 2), std::vector<std::string>{"Agent.app\\Contents\\Resources\\notes.txt"});
}

// The files are checked side by side; the one reported is still the first
// bad entry in the archive's order, and only one is reported.
TEST_F(ExtractorTest, VerifyOfManyFilesReportsTheFirstBadEntryInTheArchivesOrder) {
  std::vector<kobstandin::PackageEntry> entries;
  // Lengths run from 70000 to 70039, so no two files are equal even though the fill letter repeats
  // after 26 files.
  for (int i = 0; i < 40; ++i)
    entries.push_back(
        {"Data\\file" + std::to_string(i) + ".bin", std::string(70000 + i, static_cast<char>('a' + i % 26))});
  HKARCHIVE package = Package(entries);
  std::vector<std::string> order;  // the files as the archive lists them
  Kobrinth::Vexpak::Enumerator* enumerator = nullptr;
  // The expected order is read from the archive itself, so the test does not assume that entries
  // are listed in the order they were added.
  ASSERT_TRUE(KFileOpenArchiveEnumerator(package, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator));
  char name[1024];
  while (KFileEnumeratorNext(enumerator, name, sizeof name) == KFILE_ENUM_FILE) order.push_back(name);
  KFileCloseEnumerator(enumerator);
  ASSERT_EQ(order.size(), entries.size());

  Extractor extractor(package, root, &controller);
  extractor.Extract("");
  ASSERT_TRUE(extractor.Verify(""));
  EXPECT_TRUE(Reports("ReportErrorString", 1).empty());
  // Every file but the archive's first is changed, and then that one too.
  const auto diskPath = [&](const std::string& entry) {
    std::string relative = entry;
    for (char& c : relative)
      if (c == '\\') c = '/';
    return root + "/" + relative;
  };
  for (size_t i = 1; i < order.size(); ++i) kobtest::WriteFile(diskPath(order[i]), "changed");
  EXPECT_FALSE(extractor.Verify(""));
  EXPECT_EQ(Reports("ReportErrorString", 2), std::vector<std::string>{order[1]});
  kobtest::WriteFile(diskPath(order[0]), "changed");
  EXPECT_FALSE(extractor.Verify(""));
  // Reports accumulate over the Verify calls: order[1] comes from the previous one, and this call
  // adds only order[0], although all 40 files are now bad.
  EXPECT_EQ(Reports("ReportErrorString", 2), (std::vector<std::string>{order[1], order[0]}));
}

TEST_F(ExtractorTest, VerifyMissingFolderAndFile) {
  Extractor extractor(Package(AgentEntries("v")), root, &controller);
  extractor.Extract("");
  ::unlink((root + "/Agent.app/Contents/Info.plist").c_str());
  EXPECT_FALSE(extractor.Verify(""));
}

TEST_F(ExtractorTest, SubFolderView) {
  Extractor extractor(Package({{"Payload\\a.txt", "A"}, {"Other\\b.txt", "B"}}), root, &controller);
  // The chosen folder becomes the top of the extraction: Payload\a.txt lands at a.txt in the root,
  // and Verify succeeds although Other\b.txt was never written.
  extractor.Extract("Payload");
  EXPECT_EQ(kobtest::ReadFile(root + "/a.txt"), "A");
  EXPECT_FALSE(PathExists(root + "/b.txt"));
  EXPECT_TRUE(extractor.Verify(""));
}

TEST_F(ExtractorTest, CreateParentDirectoryRaises50) {
  kobtest::WriteFile(dir + "/blocker", "file");
  try {
    // blocker is a regular file, so no folder can be created beneath it. The exception names the
    // parent folder, not the full file path.
    CreateParentDirectory(dir + "/blocker/sub/file.vxp");
    FAIL() << "no exception";
  } catch (const BootstrapperException& e) {
    EXPECT_EQ(e.code, 50);
    EXPECT_EQ(e.details.at("directory"), dir + "/blocker/sub");
  }
  CreateParentDirectory(dir + "/made/sub/file.vxp");
  EXPECT_EQ(ModeOf(dir + "/made/sub"), 0755);
}

TEST_F(ExtractorTest, CheckBeforeCommitKeepsTheWorkingCopy) {
  ::mkdir((root + "/Agent.app").c_str(), 0755);
  kobtest::WriteFile(root + "/Agent.app/old.txt", "old");
  const std::string marker = "MARKER-0123456789-unique-text";
  std::string path = dir + "/changed.vxp";
  std::string error;
  ASSERT_TRUE(kobstandin::WritePackage(path, {{"Agent.app\\data.txt", marker + std::string(5000, 'x')}}, &error, false))
      << error;
  std::string bytes = kobtest::ReadFile(path);
  size_t at = bytes.find(marker);
  // The marker must appear unchanged in the package bytes to be found; going on with npos would
  // index outside the string.
  ASSERT_NE(at, std::string::npos);
  // Changes the K of MARKER to k, which leaves every length and offset in the package as it was.
  bytes[at + 3] ^= 0x20;  // one changed byte
  kobtest::WriteFile(path, bytes);
  HKARCHIVE changed = 0;
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &changed));
  Extractor extractor(changed, root, &controller);
  extractor.SetVerifyBeforeCommit(true);
  extractor.Extract("");
  // With the check switched on, bad content does not throw: Extract returns, the flag is set, and
  // the new copy is removed before anything installed is touched.
  EXPECT_TRUE(extractor.VerificationFailed());
  EXPECT_EQ(kobtest::ReadFile(root + "/Agent.app/old.txt"), "old");
  EXPECT_FALSE(PathExists(root + "/Agent.app/data.txt"));
  EXPECT_FALSE(PathExists(root + "/Agent.app.temp"));
  EXPECT_EQ(Reports("ReportErrorString", 1), std::vector<std::string>{"Verify File failure"});
  KFileCloseArchive(changed);
}
