// Header and table repair on damaged fixtures: the storage of the test
// "fetches again" by putting the good bytes back when a range is marked.
#include "archive/TableRepair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "archive/ArchiveTables.h"
#include "archive/GlobalState.h"
#include "archive/NewFormatTables.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ReadTestSupport.h"
#include "archive/tests/WriteTestSupport.h"
#include "core/ChannelLog.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

// Damaged writes a sound archive, keeps its bytes in the registered storage and flips bits in one
// byte on disk. Opening the archive, or loading its tables, then meets the damage and marks a
// range remote; the storage writes the good bytes back and the library reads them again. The tests
// judge the outcome by the handle or table load, the file's bytes, the repair log and the last
// error. The writable and restore switches of the storage make the repair fail at two different
// points.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A streamed storage: marking a range remote restores it from the good copy
// (when restore is on), as a fresh download would.
class FetchingStorage : public StorageQuery {
 public:
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return writable; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t offset, uint64_t size) override {
    // Recorded before the restore check, so a mark that brings nothing back is still visible to
    // the tests.
    marks.emplace_back(offset, size);
    // True is returned even when nothing is restored, so the repair learns of the failure only by
    // reading and verifying again. Stopping at the end of the good copy also keeps the subtraction
    // below from wrapping.
    if (!restore || offset >= good.size()) return true;
    const size_t n = size_t(std::min<uint64_t>(size, good.size() - offset));
    int fd = open(path.c_str(), O_WRONLY);
    // The bytes are written into the existing file, without truncating or replacing it, so a
    // handle the library already holds sees them on its next read.
    EXPECT_EQ(pwrite(fd, good.data() + offset, n, off_t(offset)), ssize_t(n));
    close(fd);
    return true;
  }
  std::string path;
  std::vector<uint8_t> good;
  bool writable = true;
  bool restore = true;
  std::vector<std::pair<uint64_t, uint64_t>> marks;
};

class TableRepairTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // The folder is passed as a raw pointer into dir_; TearDown sets it back to 0 while dir_ still
    // exists.
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(dir_.c_str()));
    RegisterStorageQuery(&storage_);
  }
  void TearDown() override {
    // The registration holds the address of a fixture member, so it must end before the fixture is
    // destroyed.
    RegisterStorageQuery(nullptr);
    ArchiveTest::TearDown();
    Kobrinth::Log::CloseAllFiles();
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, 0);
  }
  // Writes the archive, keeps its good bytes in the storage and damages one
  // byte at the file offset.
  Image Damaged(uint64_t userData, uint32_t rawChunk, std::function<uint64_t(const Layout&)> where) {
    ToolkitArchive a;
    a.version = 3;
    a.rawChunkSize = rawChunk;
    a.userDataSize = uint32_t(userData);
    a.files = {File("a.txt", std::string(3000, 'a')), File("b.txt", "beta")};
    Image image = BuildArchive(a);
    storage_.path = Path("a.vxp");
    WriteImage(image, storage_.path);
    // The good copy has to be taken before the damage, as both the restore and FileIsGood rely on
    // it.
    storage_.good = ReadAll(storage_.path);
    const uint64_t at = where(image.layout);
    std::vector<uint8_t> bad = storage_.good;
    // XOR with a nonzero value changes the byte whatever it held, so the damage is certain.
    bad[at] ^= 0x5A;
    damagedAt_ = at;
    std::ofstream(storage_.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    return image;
  }
  std::string Log() { return ReadRepairLog(dir_); }
  bool FileIsGood() { return ReadAll(storage_.path) == storage_.good; }
  void ExpectReadable(HKARCHIVE h) {
    Blob got;
    ASSERT_TRUE(Read(h, "a.txt", &got));
    EXPECT_EQ(got, Bytes(std::string(3000, 'a')));
  }

  FetchingStorage storage_;
  uint64_t damagedAt_ = 0;
};

TEST_F(TableRepairTest, DamagedV3HeaderIsFetchedAgain) {
  for (uint64_t userData : {0u, 700u}) {
    SCOPED_TRACE(userData);
    Damaged(userData, 0, [](const Layout& l) { return l.base + 150; });  // inside the MD5-covered bytes
    // The storage serves both passes; without this, marks[0] would still be the range from the
    // first one.
    storage_.marks.clear();
    HKARCHIVE h = OpenPath(storage_.path);
    ASSERT_NE(h, 0u);
    ExpectReadable(h);
    ASSERT_FALSE(storage_.marks.empty());
    // The first marked range must contain the damaged byte. For an archive starting at offset 0
    // the damage is at 150, so the range must start at 150 or before and end after it.
    EXPECT_LE(storage_.marks[0].first, damagedAt_);
    EXPECT_GT(storage_.marks[0].first + storage_.marks[0].second, damagedAt_);
    KFileCloseArchive(h);
    Forget(h);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Detected Vexpak v3 header error: file = "), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully re-read and verify the bad vxp header: file = "), std::string::npos);
}

TEST_F(TableRepairTest, HeaderRepairThatCannotCompleteLeavesTheFile) {
  struct Case {
    bool writable, restore;
    const char* logLine;
  };
  // In the first case the storage file is not writable; in the second the mark is accepted but the
  // bytes stay bad, so the second verification fails.
  const Case cases[] = {
      {false, false, "Could not repair because the storage file (\""},
      {true, false, "Failed to re-read and verify the bad vxp header: file = "},
  };
  for (const Case& c : cases) {
    Damaged(0, 0, [](const Layout& l) { return l.base + 150; });
    const std::vector<uint8_t> before = ReadAll(storage_.path);
    storage_.writable = c.writable;
    storage_.restore = c.restore;
    EXPECT_EQ(OpenPath(storage_.path), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(ReadAll(storage_.path), before);
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.logLine;
  }
  EXPECT_TRUE(HasReport("HandleVXPHeaderV3Error - Failed to re-read and verify the bad vxp header"));
  // Repair disabled: nothing is asked.
  storage_.marks.clear();
  // Both switches go back on, so that the empty mark list can be put down to the disabled repair
  // alone.
  storage_.writable = storage_.restore = true;
  KFileSetRepairDisabled(true);
  EXPECT_EQ(OpenPath(storage_.path), 0u);
  // The setting takes no handle and applies to later opens as well, so it is undone right after
  // this one.
  KFileSetRepairDisabled(false);
  EXPECT_TRUE(storage_.marks.empty());
}

TEST_F(TableRepairTest, NoScanOpenFetchesAnUnreadableHeaderAgain) {
  // With the magic gone the header cannot be recognised, so its version is unknown and the logged
  // message does not mention v3, unlike the one for a damaged v3 header.
  Damaged(0, 0, [](const Layout& l) { return l.base; });  // the magic
  HKARCHIVE h = OpenPath(storage_.path, 0x8);
  ASSERT_NE(h, 0u);
  ExpectReadable(h);
  EXPECT_NE(Log().find("Detected Vexpak header error: file = "), std::string::npos);
  EXPECT_TRUE(FileIsGood());
}

TEST_F(TableRepairTest, DamagedTableRegionIsReadAgain) {
  const std::function<uint64_t(const Layout&)> places[] = {
      [](const Layout& l) { return l.base + l.hashTablePos + 5; },
      [](const Layout& l) { return l.base + l.blockTablePos + 3; },
  };
  for (const auto& where : places) {
    Damaged(0, 64, where);
    HKARCHIVE h = OpenPath(storage_.path);
    ASSERT_NE(h, 0u);
    // The tables load and name both files (their data carries no chunk MD5s).
    Archive* a = GetArchivePtr(h, false);
    // A damaged table does not stop the open; it is found and repaired by the time the tables are
    // loaded. Looking up both names then shows that the hash and block tables work together again.
    ASSERT_TRUE(InitializeTables(a));
    uint32_t block = 0;
    EXPECT_TRUE(FindBlockIndex(a, "a.txt", true, &block));
    EXPECT_TRUE(FindBlockIndex(a, "b.txt", true, &block));
    EXPECT_TRUE(FileIsGood());
    KFileCloseArchive(h);
    Forget(h);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Detected Vexpak B/H table error: file = "), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully re-read and verify the bad section: file = "), std::string::npos);
}

TEST_F(TableRepairTest, TableRepairThatCannotCompleteFailsTheLoad) {
  struct Case {
    bool writable, restore;
    const char* logLine;
  };
  const Case cases[] = {
      {false, false, "Could not repair because the storage file (\""},
      {true, false, "Failed to re-read and verify the bad section: file = "},
  };
  for (const Case& c : cases) {
    Damaged(0, 64, [](const Layout& l) { return l.base + l.hashTablePos + 5; });
    const std::vector<uint8_t> before = ReadAll(storage_.path);
    storage_.writable = c.writable;
    storage_.restore = c.restore;
    HKARCHIVE h = OpenPath(storage_.path);
    ASSERT_NE(h, 0u);
    // The open above succeeds and the failure appears here, as INIT_TABLE, not as the NOT_ARCHIVE
    // error that a damaged header gives.
    EXPECT_FALSE(InitializeTables(GetArchivePtr(h, false)));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
    EXPECT_EQ(ReadAll(storage_.path), before);
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.logLine;
    KFileCloseArchive(h);
    Forget(h);
  }
  // The report names both digests, 32 upper-case hexadecimal digits each.
  bool found = false;
  for (const auto& r : Core::GetErrorReports()) {
    const std::string prefix = "HandleLoadAndVerify - fail md5 verification ";
    // A search limited to position 0 is a starts-with test.
    if (r.text.rfind(prefix, 0) != 0) continue;
    found = true;
    const std::string rest = r.text.substr(prefix.size());
    // 32 digits, a space and 32 digits make 65. The assertion comes first because rest[32] must
    // exist before it is read.
    ASSERT_EQ(rest.size(), 65u) << rest;
    EXPECT_EQ(rest[32], ' ');
    EXPECT_EQ(rest.find_first_not_of("0123456789ABCDEF "), std::string::npos);
    EXPECT_EQ(r.code, int32_t(KFILE_ERROR_FILE_INVALID));
  }
  EXPECT_TRUE(found);
}

}  // namespace
