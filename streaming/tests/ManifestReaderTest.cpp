// The manifest text reader, its write-back form, includes and the checks
// made when a manifest is resolved.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ErrorContext.h"
#include "core/MD5.h"
#include "streaming/ManifestInfo.h"
#include "streaming/ServerList.h"
#include "streaming/StreamIds.h"
#include "streaming/StreamingFiles.h"
#include "streaming/tests/ErrorChainSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Streaming::FindStream;

// Feeds manifest texts to ManifestInfo and checks what ends up in its maps, its written form and
// the error chain. Reading only parses: tags fill the item declared last, and most cross-checks
// between items wait for ResolveReferences, so a text can read well and still fail there. Tests
// that need a clean start use a fresh ManifestInfo, since one state collects everything read into
// it. This helper passes a private copy because the reader takes a writable buffer.
bool Read(ManifestInfo& state, const std::string& text) {
  std::string copy = text;
  return state.ReadDirectFileFromBuffer(copy.data(), copy.size());
}

using streamtest::ChainCount;
using streamtest::ChainHas;

// Gives each test its own temporary directory and a state that counts as a local top manifest,
// which lets it use includes and file locations.
class ManifestReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("manifest");
    state.dataDirectory = dir;
    state.topIsLocal = true;
    Kobrinth::Debug::SetErrorReport(nullptr);
  }
  // Goes from name to local path to stream id, the key under which files are stored. The result is
  // null when no such file was declared.
  ManifestInfo::FileItem* File(const std::string& name) {
    return state.FindFile(FindStream(state.MakeLocalPath(name).c_str()));
  }
  std::string dir;
  ManifestInfo state;
};

struct ReaderCase {
  const char* label;
  std::string text;
  bool ok;
};

TEST_F(ManifestReaderTest, TableOfTexts) {
  const ReaderCase cases[] = {
      {"empty", "", true},
      {"version 0", "version=0\r\n", true},
      {"version 2", "version=2\n", true},
      {"version 1 fails", "file=a\nVERSION=1\nsize=3\n", false},
      {"blank and space lines", "\r\n   \r\n\t\nserver=s\n\n  \nlocation=http://x/\n", true},
      {"text without = fails", "server=s\nthis is no key\n", false},
      {"unknown tag is skipped", "bogus=1\nlocation=x\nserver=s\n", true},
      {"NUL ends the text", std::string("server=s\0garbage without equals", 31).c_str(), true},
  };
  for (const auto& c : cases) {
    // A fresh state for each text, so items of one case cannot affect the next. The VERSION case
    // also shows that tags match in either case: as an unknown tag it would have been skipped.
    ManifestInfo fresh;
    fresh.dataDirectory = dir;
    EXPECT_EQ(Read(fresh, c.text), c.ok) << c.label;
  }
}

TEST_F(ManifestReaderTest, KeysValuesAndItems) {
  ASSERT_TRUE(Read(state,
                   "FILE=pkg.bin\r\n\tNaMe=remote.bin\r\n\tsize=12345678901\r\n\tpath=p\r\n\ttag=a\r\n\ttag=b\r\n"
                   "\tversion=3\r\n\tflags=7\r\n\tpriority=2\r\n\tvalidserver=s1\r\n"
                   "server=s1\r\n\tlocation=http://host/a=b=http://real/\r\n\ttimeslotid=t1\r\n\ttimeslotid=t2\r\n"
                   "\tmaxretry=3\r\n\tcandeactivate=1\r\n"
                   "timeslot=t1\r\n\tstarttime=8\r\n\tendtime=0:00\r\n\tusage=-5x\r\n"
                   "transport=tr\r\n\tmd5size=4096\r\n\tsplitsize=1048576\r\n"
                   "parameter=pa\r\n\tvalue= v  \r\n"));
  // The version line sits inside the file block yet sets the manifest's own version, and the file
  // stays current for the flags line after it.
  EXPECT_EQ(state.version, 3);
  auto* f = File("pkg.bin");
  ASSERT_NE(f, nullptr);
  // The name tag changes only the remote name. The local path checked below still comes from the
  // file tag.
  EXPECT_EQ(f->fileName, "remote.bin");
  // Too large for 32 bits, so the size must be parsed as a 64-bit number.
  EXPECT_EQ(f->size, 12345678901LL);
  EXPECT_EQ(f->flags, 7);
  EXPECT_EQ(f->priority, 2);
  EXPECT_EQ(f->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->validServers, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(f->localPath, Kobrinth::Streaming::AbsolutePath(dir) + "/pkg.bin");
  auto& s = *state.servers.at("s1");
  EXPECT_EQ(s.location, "http://real/");  // the text after the last "="
  EXPECT_EQ(s.timeslotNames.size(), 2u);
  EXPECT_EQ(s.maxRetry, 3);
  EXPECT_EQ(s.canDeactivate, 1);
  auto& t = *state.timeslots.at("t1");
  // An hour without minutes is accepted: 8 means 8:00, kept as nanoseconds since midnight.
  EXPECT_EQ(t.start, 8LL * 3600 * 1000000000LL);
  EXPECT_EQ(t.end, 0);
  // Parsing stops at the first character that is no digit, so -5x gives -5 and no failure.
  EXPECT_EQ(t.usage, -5);
  EXPECT_EQ(state.transports.at("tr")->splitSize, 1048576);
  // Spaces around the value are trimmed.
  EXPECT_EQ(state.GetParameter("pa"), "v");
}

TEST_F(ManifestReaderTest, NameInServerBlockLeavesNoCurrentItem) {
  // A tag that does not fit its block is reported but does not fail the read, unlike a line
  // without an equals sign.
  ASSERT_TRUE(Read(state, "server=s\nname=x\nlocation=http://a/\n"));
  // The "name" line and the "location" line after it are both reported.
  EXPECT_EQ(ChainCount("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"), 2);
  // The server itself stays, but its location was dropped because no item was current any more.
  EXPECT_EQ(state.servers.at("s")->location, "");
}

TEST_F(ManifestReaderTest, RedeclaredItemStartsOverAndCaseSharesId) {
  // Both spellings lead to one stream id, so the second file line replaces the first item and its
  // size of 10 falls back to 0.
  ASSERT_TRUE(Read(state, "file=A.bin\nsize=10\nfile=a.BIN\n"));
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_EQ(File("a.bin")->size, 0);
}

// The names are absolute, carry a drive prefix, climb out of the data directory, or name the
// directory itself, as x/.. does. Backslashes count as separators. Here a bad value fails the
// whole text, and no item may be left behind.
TEST_F(ManifestReaderTest, UnsafeFileNamesFailTheText) {
  const char* names[] = {"/etc/passwd", "\\abs", "../up", "a/../../b", "a\\..\\..\\b", "C:evil", ".", "x/..", ""};
  for (const char* n : names) {
    ManifestInfo fresh;
    fresh.dataDirectory = dir;
    // Cleared for each name, so the report found below belongs to this one.
    Kobrinth::Debug::SetErrorReport(nullptr);
    EXPECT_FALSE(Read(fresh, std::string("file=") + n + "\nsize=5\n")) << n;
    EXPECT_TRUE(ChainHas("Tag Parsing failed")) << n;
    EXPECT_TRUE(fresh.files.empty()) << n;
  }
  // The explicit length keeps the NUL inside the name. An empty path is how MakeLocalPath refuses.
  EXPECT_EQ(state.MakeLocalPath(std::string("a\0b", 3)), "");
  EXPECT_NE(state.MakeLocalPath("sub/dir/ok.bin"), "");
}

TEST_F(ManifestReaderTest, WriteBackForm) {
  ASSERT_TRUE(Read(state,
                   "version=2\nfile=f.bin\nname=f.bin\nsize=5\npath=sp\ntransportitem=tr\nfileversion=4\ntag=x\n"
                   "file=zero.bin\nname=z\n"
                   "server=s\nlocation=http://h/\ntimeslotid=t\nmaxretry=2\n"
                   "serverpath=sp\npath=data/\n"
                   "timeslot=t\nstarttime=1:00\nendtime=2:00\nusage=5\n"
                   "transport=tr\nmd5size=16\nsplitsize=64\nparameter=p\nvalue=1\n"));
  ASSERT_TRUE(state.ResolveReferences());
  std::string out = dir + "/copy.txt";
  ASSERT_TRUE(state.WriteManifest(out.c_str()));
  // The written form is a reduced one: groups come in a fixed order whatever the input order, and
  // time slots, parameters, the server's retry and slot tags and the sizeless zero.bin are left
  // out. The file's path comes out as data/, the value behind sp.
  EXPECT_EQ(kobtest::ReadFile(out),
            "version=2\r\n"
            "transport=tr\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
            "server=s\r\n\tlocation=http://h/\r\n"
            "serverpath=sp\r\n\tpath=data/\r\n"
            "file=f.bin\r\n\tname=f.bin\r\n\tsize=5\r\n\tfileversion=4\r\n\tflags=0\r\n\tpath=data/\r\n"
            "\ttransportitem=tr\r\n\ttag=x\r\n");
}

TEST_F(ManifestReaderTest, ResolveReferencesFailures) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
  } cases[] = {
      {"missing server path", "file=a\nsize=1\npath=none\n", false},
      {"missing transport, version 1 style", "file=a\nsize=1\ntransportitem=none\n", true},
      {"missing transport, version 2", "version=2\nfile=a\nsize=1\ntransportitem=none\n", false},
      {"missing time slot", "server=s\nlocation=http://h/\ntimeslotid=none\n", false},
      {"size 0 is not resolved", "file=a\npath=none\n", true},
      {"negative size", "file=a\nsize=-4\n", false},
      {"block size 0", "transport=t\nmd5size=0\nsplitsize=64\n", false},
      {"negative split", "transport=t\nmd5size=16\nsplitsize=-64\n", false},
      {"split not whole blocks", "transport=t\nmd5size=16\nsplitsize=40\n", false},
      {"block too large", "transport=t\nmd5size=2000000000\nsplitsize=2000000000\n", false},
      {"good transport", "transport=t\nmd5size=16\nsplitsize=64\n", true},
  };
  // Each text must read without error, so a false result can only come from resolving. A split of
  // 40 fails because it is two blocks of 16 and 8 bytes over, while 64 is four. The 2000000000
  // pair is exactly one block, so there only the size limit can refuse it.
  for (const auto& c : cases) {
    ManifestInfo fresh;
    fresh.dataDirectory = dir;
    fresh.topIsLocal = true;
    ASSERT_TRUE(Read(fresh, c.text)) << c.label;
    EXPECT_EQ(fresh.ResolveReferences(), c.ok) << c.label;
  }
}

TEST_F(ManifestReaderTest, FileLocationsOnlyForLocalTopManifest) {
  const char* text = "server=s\nlocation=file:///etc/\n";
  // Overrides the fixture's setting. The location is still read as text; the refusal comes when
  // references are resolved, and no server reaches the list.
  state.topIsLocal = false;
  ASSERT_TRUE(Read(state, text));
  EXPECT_FALSE(state.ResolveReferences());
  EXPECT_EQ(state.serverList->Size(), 0u);
  ManifestInfo local;
  local.topIsLocal = true;
  ASSERT_TRUE(Read(local, text));
  EXPECT_TRUE(local.ResolveReferences());
}

TEST_F(ManifestReaderTest, IncludesDepthAndCycles) {
  kobtest::WriteFile(dir + "/inner.txt", "server=inner\nlocation=http://i/\n");
  kobtest::WriteFile(dir + "/outer.txt", "manifest=" + dir + "/inner.txt\nserver=outer\nlocation=http://o/\n");
  kobtest::WriteFile(dir + "/loop.txt", "manifest=" + dir + "/loop.txt\n");
  ASSERT_TRUE(Kobrinth::Streaming::ReadManifest(&state, (dir + "/outer.txt").c_str(), dir.c_str(), false));
  // The included file's server lands in the same state as the outer one's, and each of the two
  // files adds a digest.
  EXPECT_EQ(state.servers.size(), 2u);
  EXPECT_EQ(state.digests.size(), 2u);
  EXPECT_EQ(state.GetDigestKey().size(), 65u);

  ManifestInfo loop;
  Kobrinth::Debug::SetErrorReport(nullptr);
  EXPECT_FALSE(Kobrinth::Streaming::ReadManifest(&loop, (dir + "/loop.txt").c_str(), dir.c_str(), false));
  // The cause and the failed include tag are both reported, so a caller can see why the include
  // failed.
  EXPECT_TRUE(ChainHas("include cycle"));
  EXPECT_TRUE(ChainHas("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"));

  // A chain of distinct files deeper than the limit.
  for (int i = 0; i < 20; ++i)
    kobtest::WriteFile(dir + "/d" + std::to_string(i) + ".txt",
                       "manifest=" + dir + "/d" + std::to_string(i + 1) + ".txt\n");
  // The last file exists and is empty, so the chain of 21 files can only fail for its depth.
  // Starting at d10 leaves 11 files, which is within the limit.
  kobtest::WriteFile(dir + "/d20.txt", "");
  ManifestInfo deep;
  Kobrinth::Debug::SetErrorReport(nullptr);
  EXPECT_FALSE(Kobrinth::Streaming::ReadManifest(&deep, (dir + "/d0.txt").c_str(), dir.c_str(), false));
  // (the limit's own report is pushed out of the 16-entry chain by the
  // reports of every level above it)
  EXPECT_TRUE(ChainHas("manifest tag failed"));
  ManifestInfo shallow;
  EXPECT_TRUE(Kobrinth::Streaming::ReadManifest(&shallow, (dir + "/d10.txt").c_str(), dir.c_str(), false));

  // A manifest that came from the network may not include local files.
  ManifestInfo remote;
  remote.topIsLocal = false;
  std::string text = "manifest=" + dir + "/inner.txt\n";
  // The same inner.txt was included without trouble above; only topIsLocal differs.
  EXPECT_FALSE(Read(remote, text));
  EXPECT_TRUE(remote.servers.empty());
}

TEST_F(ManifestReaderTest, LoadFallsBackToCopyAndWritesCopy) {
  std::string copy = dir + "/copy.txt";
  Kobrinth::Debug::SetErrorReport(nullptr);
  // LoadManifest fills this process-wide state, not the fixture's own.
  ManifestInfo* st = Kobrinth::Streaming::GetStreamingState();
  // No manifest name means nothing to load, which counts as success.
  EXPECT_TRUE(Kobrinth::Streaming::LoadManifest(nullptr, nullptr, nullptr));
  EXPECT_FALSE(Kobrinth::Streaming::LoadManifest((dir + "/missing.txt").c_str(), dir.c_str(), nullptr));
  EXPECT_TRUE(ChainHas("Manifests::ReadDirectFile - LoadFile failed"));
  kobtest::WriteFile(dir + "/m.txt", "version=5\nserver=s\nlocation=http://h/\nparameter=p\nvalue=1\n");
  ASSERT_TRUE(Kobrinth::Streaming::LoadManifest((dir + "/m.txt").c_str(), dir.c_str(), copy.c_str()));
  EXPECT_EQ(kobtest::ReadFile(copy), "version=5\r\nserver=s\r\n\tlocation=http://h/\r\n");
  // Emptied so that the server found after the next load can only have come from the copy.
  st->Clear();
  ASSERT_TRUE(Kobrinth::Streaming::LoadManifest((dir + "/missing.txt").c_str(), dir.c_str(), copy.c_str()));
  EXPECT_TRUE(st->readFromCopy);
  EXPECT_EQ(st->servers.size(), 1u);
  // The state outlives the test, so it is torn down here; st must not be used afterwards.
  Kobrinth::Streaming::DestroyManifest();
}

TEST_F(ManifestReaderTest, ValidateMD5) {
  const std::string data = "hello manifest";
  uint8_t d[16];
  Kobrinth::MD5::Digest(d, data.data(), data.size());
  char hex[33];
  // Each call writes two digits and a NUL that the next call overwrites. The last NUL lands at
  // index 32, hence 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", d[i]);
  std::string upper = hex, lower = upper;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  EXPECT_TRUE(state.ValidateMD5(("http://h/dir/man-" + upper + ".txt").c_str(), data.data(), data.size()));
  EXPECT_TRUE(state.ValidateMD5(("http://h/man-" + lower).c_str(), data.data(), data.size()));
  std::string wrong = upper;
  // Picks a digit that is sure to differ, whatever the digest starts with.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_FALSE(state.ValidateMD5(("http://h/man-" + wrong + ".txt").c_str(), data.data(), data.size()));
  Kobrinth::Debug::SetErrorReport(nullptr);
  // The dash belongs to a directory, so the name holds no digest. That gives a warning and passes,
  // as does the four-digit one below; only a full digest that differs is refused.
  EXPECT_TRUE(state.ValidateMD5("http://h/a-b/manifest.txt", data.data(), data.size()));
  EXPECT_TRUE(ChainHas("ValidateMD5 - Warning, failed to find MD5 from"));
  EXPECT_TRUE(state.ValidateMD5("http://h/man-0123", data.data(), data.size()));
}

TEST_F(ManifestReaderTest, ListsAndQueries) {
  ASSERT_TRUE(Read(state,
                   "file=top.bin\nsize=1\nfile=a/b/c.bin\nsize=2\nfile=a/d.bin\nsize=3\ntag=x\n"
                   "file=empty.bin\n"));
  ASSERT_TRUE(state.ResolveReferences());
  // empty.bin has no size and is not listed.
  EXPECT_EQ(state.ListFiles().size(), 3u);
  std::vector<std::string> names;
  state.ListDirectory(names, (dir + "/a").c_str());
  // Only direct children count, so b/c.bin is absent. The subdirectory list below does go deeper,
  // and its order does not put parents first.
  EXPECT_EQ(names, (std::vector<std::string>{"d.bin"}));
  names.clear();
  state.ListSubdirectories(names, dir.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/", "a/"}));
  // With no tags chosen, the tagged a/d.bin drops out of the local paths and of lookup by name,
  // while untagged files stay. Choosing x brings it back.
  state.ApplyTags({});
  EXPECT_EQ(state.ListLocalPaths().size(), 2u);
  EXPECT_EQ(state.FindFileByName("A/D.BIN"), nullptr);
  state.ApplyTags({"x"});
  EXPECT_NE(state.FindFileByName("A/D.BIN"), nullptr);
}

}  // namespace
