// Enumerators over archives (the listed examples, block order, deletion
// markers, a buffer that is too small) and over folders on disk.
#include "archive/Enumerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>

#include "archive/FileEntry.h"
#include "archive/GlobalState.h"
#include "archive/tests/ArchiveTestSupport.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

using Results = std::vector<std::pair<int, std::string>>;

// Collects pairs of result code and name. A refused open gives the single pair {-1, ""}, which no
// listing produces. The normal end is not recorded, while any other stopping code is kept as the
// last pair, so tests can see why a listing ended.
Results Enumerate(HKARCHIVE h, const char* filter, uint32_t flags, uint32_t bufferSize = 256) {
  Enumerator* e = nullptr;
  if (!KFileOpenArchiveEnumerator(h, filter, flags, &e)) return {{-1, ""}};
  Results out;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    int r = KFileEnumeratorNext(e, buffer.data(), bufferSize);
    if (r == KFILE_ENUM_DONE) break;
    // When the buffer is too small its content is not used, and the pair carries an empty name
    // instead.
    out.emplace_back(r, r == KFILE_ENUM_BUFFER_TOO_SMALL ? "" : buffer.data());
    if (r != KFILE_ENUM_FILE && r != KFILE_ENUM_DIRECTORY && r != KFILE_ENUM_DELETION_MARK) break;
  }
  KFileCloseEnumerator(e);
  return out;
}

class EnumeratorTest : public ArchiveTest {};

TEST_F(EnumeratorTest, ArchiveExamples) {
  ToolkitArchive a;
  a.files = {File("a.txt", "1"), File("d\\b.txt", "2"), File("d\\e\\c.txt", "3")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // The flags are bits: 1 descends into subfolders, 2 lists files and 4 lists folders, so 5 gives
  // folders at every depth. Names are relative to the filter's folder: "/D\\" with 3 yields
  // "b.txt" and "e\\c.txt". Case, slash direction and slashes at either end of the filter do not
  // matter, and a null filter starts at the root.
  struct Case {
    const char* filter;
    uint32_t flags;
    Results expected;
  } cases[] = {
      {"", 6, {{2, "a.txt"}, {3, "d"}}},
      {nullptr, 7, {{2, "a.txt"}, {3, "d"}, {2, "d\\b.txt"}, {3, "d\\e"}, {2, "d\\e\\c.txt"}}},
      {"d/", 6, {{2, "b.txt"}, {3, "e"}}},
      {"d", 7, {{2, "b.txt"}, {3, "e"}, {2, "e\\c.txt"}}},
      {"/D\\", 3, {{2, "b.txt"}, {2, "e\\c.txt"}}},
      {"", 2, {{2, "a.txt"}}},
      {"", 5, {{3, "d"}, {3, "d\\e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.filter ? c.filter : "(null)") << " " << c.flags);
    EXPECT_EQ(Enumerate(h, c.filter, c.flags), c.expected);
  }
}

TEST_F(EnumeratorTest, BufferTooSmallEndsTheEnumeration) {
  ToolkitArchive a;
  a.files = {File("abcdef", "1"), File("b", "2")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // "abcdef" needs 7 bytes with its terminator. With 5 the listing stops there, and "b" is not
  // reported although it would fit; with exactly 7 both names come through.
  EXPECT_EQ(Enumerate(h, "", 2, 5), (Results{{6, ""}}));
  EXPECT_EQ(Enumerate(h, "", 2, 7), (Results{{2, "abcdef"}, {2, "b"}}));
  ToolkitArchive d;
  d.files = {File("longdir\\x", "1")};
  // The first archive is still open under the default file name, so this one needs its own.
  HKARCHIVE hd = Open(BuildArchive(d), 0, "d.vxp");
  // Folder names obey the same limit: "longdir" takes 8 bytes with its terminator, one more than
  // given.
  EXPECT_EQ(Enumerate(hd, "", 4, 7), (Results{{6, ""}}));
}

TEST_F(EnumeratorTest, FlagsWithoutFilesOrDirectoriesAreRefused) {
  ToolkitArchive a;
  a.files = {File("a", "1")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // Descending (1) or deletion markers (8) alone select nothing to list.
  for (uint32_t flags : {0u, 1u, 8u}) {
    // A non-null start value proves that the failed call itself clears the pointer.
    Enumerator* e = reinterpret_cast<Enumerator*>(1);
    KFileSetLastError(0);
    EXPECT_FALSE(KFileOpenArchiveEnumerator(h, "", flags, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(HasReport("KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER"));
  }
  Enumerator* e = nullptr;
  EXPECT_FALSE(KFileOpenArchiveEnumerator(0x4242, "", 2, &e));
  EXPECT_TRUE(KFileCloseEnumerator(nullptr));
}

TEST_F(EnumeratorTest, BlockOrderAndDeletionMarkers) {
  ToolkitArchive a;
  ToolkitFile gone = File("gone.txt", "");
  gone.extraFlags = KFILE_BLOCK_DELETION_MARK;
  a.files = {File("z.txt", "1"), File("a.txt", "2"), gone};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // The default order is by name, whatever the order in the archive. Flag 0x10 gives the order in
  // which the files were added, and flag 8 puts deletion markers into their sorted place with code
  // 4.
  EXPECT_EQ(Enumerate(h, "", 2), (Results{{2, "a.txt"}, {2, "z.txt"}}));
  EXPECT_EQ(Enumerate(h, "", 2 | 0x10), (Results{{2, "z.txt"}, {2, "a.txt"}}));
  EXPECT_EQ(Enumerate(h, "", 2 | 8), (Results{{2, "a.txt"}, {4, "gone.txt"}, {2, "z.txt"}}));
}

TEST_F(EnumeratorTest, ResetStartsOverAndTheListfileIsGivenBack) {
  ToolkitArchive a;
  a.files = {File("a", "1"), File("b", "2")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  Archive* arc = GetArchivePtr(h, false);
  Enumerator* e = nullptr;
  ASSERT_TRUE(KFileOpenArchiveEnumerator(h, "", 2, &e));
  // An open enumerator holds one reference on the known names. Closing it drops the count to 0,
  // and the names are then emptied.
  EXPECT_EQ(arc->knownNames.listfileRefs, 1);
  char buffer[32];
  EXPECT_EQ(KFileEnumeratorNext(e, buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "a");
  ASSERT_TRUE(e->Reset());
  EXPECT_EQ(KFileEnumeratorNext(e, buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "a");
  KFileCloseEnumerator(e);
  EXPECT_EQ(arc->knownNames.listfileRefs, 0);
  EXPECT_TRUE(arc->knownNames.names.empty());
}

TEST_F(EnumeratorTest, FailedTableLoadFailsTheOpenAndIsRetried) {
  ToolkitArchive a;
  a.files = {File("a", "1")};
  Image image = BuildArchive(a);
  // Must come before the damage below: opening succeeds on the good file, and the block table is
  // first needed by the enumerator.
  HKARCHIVE h = Open(image);
  ASSERT_NE(h, 0u);
  int fd = ::open(Path("a.vxp").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The table position is relative to the archive's start, so the base is added to get a file
  // offset.
  const off_t at = off_t(image.layout.base + image.layout.blockTablePos);
  std::vector<uint8_t> junk(image.layout.blockTableStored, 0);
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), at), ssize_t(junk.size()));
  ::ftruncate(fd, at + 8);  // the block table is cut off
  Enumerator* e = nullptr;
  EXPECT_FALSE(KFileOpenArchiveEnumerator(h, "", 2, &e));
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
  std::vector<uint8_t> flat = image.Flat();
  // Everything from the table to the end is written back, because the truncation also removed what
  // followed it. Writing past the current end makes the file grow again.
  ASSERT_EQ(::pwrite(fd, flat.data() + at, flat.size() - size_t(at), at), ssize_t(flat.size() - size_t(at)));
  ::close(fd);
  // The same handle now works, so a failed load is not remembered.
  EXPECT_EQ(Enumerate(h, "", 2), (Results{{2, "a"}}));
}

TEST_F(EnumeratorTest, NextReadsTheNamesUnderTheArchiveMutex) {
  ToolkitArchive a;
  a.files = {File("a", "1")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  Enumerator* e = nullptr;
  ASSERT_TRUE(KFileOpenArchiveEnumerator(h, "", 2, &e));
  Archive* arc = GetArchivePtr(h, false);
  std::atomic<int> result{-1};
  // Declared outside the locked block so that it can be joined after the mutex is released;
  // joining while holding it would deadlock.
  std::thread worker;
  {
    std::lock_guard<Core::Mutex> held(arc->mutex);  // e.g. a writer adding names
    worker = std::thread([&] {
      char buffer[16];
      result = KFileEnumeratorNext(e, buffer, sizeof buffer);
    });
    // Gives the worker time to reach the mutex. A worker that starts late leaves -1 as well, so a
    // slow machine cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);  // still waiting for the mutex
  }
  worker.join();
  EXPECT_EQ(result.load(), KFILE_ENUM_FILE);
  KFileCloseEnumerator(e);
}

class DiskEnumeratorTest : public ArchiveTest {
 protected:
  // The temporary stream closes at the end of the statement, so the file is complete on disk. Its
  // folder must already exist.
  void Touch(const std::string& relative) { std::ofstream(Path("tree/" + relative)) << "x"; }
  void SetUp() override {
    ArchiveTest::SetUp();
    mkdir(Path("tree").c_str(), 0755);
    mkdir(Path("tree/sub").c_str(), 0755);
    mkdir(Path("tree/sub/deeper").c_str(), 0755);
    Touch("f1");
    Touch("sub/f2");
    Touch("sub/deeper/f3");
  }
};

TEST_F(DiskEnumeratorTest, FolderListings) {
  HKARCHIVE h = OpenPath(Path("tree"));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Enumerate(h, "", 2), (Results{{2, "f1"}}));
  // Files of a folder come before those of its subfolders, and the names use backslashes although
  // the disk paths do not.
  EXPECT_EQ(Enumerate(h, "", 3), (Results{{2, "f1"}, {2, "sub\\f2"}, {2, "sub\\deeper\\f3"}}));
  EXPECT_EQ(Enumerate(h, nullptr, 7),
            (Results{{2, "f1"}, {3, "sub"}, {2, "sub\\f2"}, {3, "sub\\deeper"}, {2, "sub\\deeper\\f3"}}));
  EXPECT_EQ(Enumerate(h, "sub", 2), (Results{{2, "f2"}}));
  // "f1" needs 3 bytes with its terminator, so 2 end the listing at once.
  EXPECT_EQ(Enumerate(h, "", 2, 2), (Results{{6, ""}}));
  Enumerator* e = nullptr;
  // A missing folder is refused at the open instead of giving an empty listing.
  EXPECT_FALSE(KFileOpenArchiveEnumerator(h, "not-there", 2, &e));
}

}  // namespace
