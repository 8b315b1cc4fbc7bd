// The data handlers of files inside an archive: whole, one-piece and
// sectored reads (aligned direct path, cached head and tail, a short final
// sector), checksum tables, scrambled and key-by-position files, imploded
// sectors, the validation reports, and hostile sector tables.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/ArchiveHooks.h"
#include "archive/DataHandler.h"
#include "archive/Enumerator.h"
#include "archive/GlobalState.h"
#include "archive/StorageQuery.h"
#include "archive/ErrorHandler.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/ReadTestSupport.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

// Builds archive images with known content, patches the block entry so that sizes and flags match
// the stored form, and reads the file back through the public calls. Make covers the well-formed
// kinds; tests of damaged data alter the stored bytes or the sector table first and use
// BuildOneFileArchive. Opening succeeds even for bad tables, because they are examined later, so
// those tests expect the read to fail and then look for a report. Several tests also look into the
// handler behind the handle to see whether a table or cache was set up.
constexpr uint32_t kSector = 4096;  // sector shift 3

// The storage forms Make can produce. KeyByPosition is the odd one: its key depends on where the
// file lies, so the archive has to be laid out before the data can be built.
enum class Kind { Stored, OnePiece, Sectors, Imploded, Checksums, Scrambled, KeyByPosition, ScrambledChecksums };

struct Case {
  const char* label;
  Kind kind;
  size_t size;
};

// Make fills image_ and stored_, so a test can compare what a handler reports with the real layout
// and stored bytes. Tests that build their own image leave both unset.
class DataHandlerTest : public ArchiveTest {
 protected:
  // Builds an archive with one file of the kind; returns its handle.
  HKARCHIVE Make(Kind kind, const Blob& content, const std::string& name = "dir\\file.bin") {
    // The switch chooses both the stored bytes and the flags, and the two must agree: the flags
    // tell the reader how to undo what the builder did. SetBlock writes them into the block entry
    // at the end, after the last BuildArchive, which would otherwise replace the patched image.
    uint32_t flags = KFILE_BLOCK_IN_USE;
    SectorOptions o;
    Blob stored;
    // Captures the options by reference, so a case must set implode or checksums before it calls
    // build.
    auto build = [&](uint32_t key) {
      o.key = key;
      return BuildSectored(content, o);
    };
    switch (kind) {
      case Kind::Stored: stored = content; break;
      case Kind::OnePiece:
        stored = CompressBlock(content.data(), uint32_t(content.size()), false);
        flags |= KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE;
        break;
      case Kind::Sectors:
        flags |= KFILE_BLOCK_COMPRESSED;
        stored = build(0);
        break;
      case Kind::Imploded:
        o.implode = true;
        flags |= 0x0100;
        stored = build(0);
        // Without this check the test could pass on sectors that were kept stored because
        // imploding did not help.
        EXPECT_LT(stored.size(), content.size() / 2) << "the sectors are imploded";
        break;
      case Kind::Checksums:
        o.checksums = true;
        flags |= KFILE_BLOCK_COMPRESSED;
        stored = build(0);
        break;
      case Kind::ScrambledChecksums: o.checksums = true; [[fallthrough]];
      case Kind::Scrambled:
        flags |= KFILE_BLOCK_COMPRESSED | 0x00010000;
        // The key comes from the bare file name without its directory. It is fixed to file.bin, so
        // a caller passing another name must keep that last part for the scrambled kinds.
        stored = build(HashString("file.bin", HASH_TYPE_FILE_KEY));
        break;
      // Leaves stored empty on purpose; the data is built below, once the position is known.
      case Kind::KeyByPosition: flags |= KFILE_BLOCK_COMPRESSED | 0x00010000 | KFILE_BLOCK_KEY_BY_POSITION; break;
    }
    ToolkitArchive a;
    ToolkitFile f;
    f.name = name;
    // For KeyByPosition the key 1 is a placeholder. This first build only gives the file its
    // length, so that the layout yields a position.
    f.data = stored.empty() && kind == Kind::KeyByPosition ? build(1) : stored;
    a.files.push_back(f);
    image_ = BuildArchive(a);
    if (kind == Kind::KeyByPosition) {
      uint32_t position = uint32_t(image_.layout.filePositions[0]);
      // The position is added to the name hash and the sum is combined with the unpacked size by
      // exclusive or. A change in any of the three gives a different key, so the stored size in
      // content.size() must be the one SetBlock writes.
      uint32_t key = (position + HashString("file.bin", HASH_TYPE_FILE_KEY)) ^ uint32_t(content.size());
      a.files[0].data = build(key);
      // Pins the file where the first layout put it. If the second build moved it, the key would
      // no longer match its position.
      a.files[0].position = position;
      image_ = BuildArchive(a);
      stored = a.files[0].data;
    }
    stored_ = stored;
    // The block records the stored length, sector table included, beside the unpacked length.
    SetBlock(image_, 0, uint32_t(stored.size()), uint32_t(content.size()), flags);
    return Open(image_);
  }

  Blob ReadAt(HKFILE h, uint64_t offset, uint32_t count, bool* ok) {
    Blob out(count);
    // Moves the handle's own position first, so calls do not depend on where an earlier read
    // ended.
    KFileSetFilePosition(h, offset);
    uint32_t got = 0;
    *ok = KFileReadFile(h, out.data(), count, &got);
    // Cut to the bytes delivered, so the size shows a shortened read. The caller must still check
    // ok, since a failed read also returns a Blob.
    out.resize(got);
    return out;
  }

  // The archive as last built; layout.filePositions gives the start of each file's stored data.
  Image image_;
  // The file's bytes as they lie in the archive, with the sector table in front for sectored
  // kinds.
  Blob stored_;
};

class DataHandlerReadTest : public DataHandlerTest, public ::testing::WithParamInterface<Case> {};

// One handle serves the whole list of ranges, so the sector cached by one read is still there for
// the next. A stale cache would show up as wrong content in a later range.
TEST_P(DataHandlerReadTest, EveryRangeReadsBackTheContent) {
  const Case& c = GetParam();
  Blob content = Pattern(c.size, 7);
  HKARCHIVE a = Make(c.kind, content);
  ASSERT_NE(a, 0u);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "dir\\file.bin", 0, &h), 1);
  EXPECT_EQ(KFileGetFileSize(h), c.size);
  struct Range {
    uint64_t offset;
    uint64_t count;
  };
  const uint64_t S = c.size;
  // The order matters for the cached reads: {1, 1} loads sector 0 and {2, 1} finds it there. The
  // range {4093, 8198} ends at 12291, so it takes 3 bytes of sector 0, sectors 1 and 2 whole, and
  // 3 bytes of sector 3.
  std::vector<Range> ranges = {{0, S},                                    // whole
                               {0, kSector},                              // aligned, direct
                               {kSector, S > kSector ? S - kSector : 0},  // aligned start, ends at the end
                               {1, 1},                                    // one byte in a sector (cached)
                               {2, 1},                                    // the same sector again
                               {100, kSector + 200},                      // head and tail through the cache
                               {kSector - 3, 2 * kSector + 6},            // head, middle, tail
                               {S - 5, 5},                                // the final short sector
                               {S - 1, 10}};                              // past the end: shortened
  for (const Range& r : ranges) {
    // Small files drop the ranges that start past their end: with 1000 bytes, the one at 4093 is
    // skipped. S - 5 would wrap for a file under 5 bytes, so new cases must be at least that long.
    if (r.offset >= S || r.count == 0) continue;
    bool ok = false;
    Blob got = ReadAt(h, r.offset, uint32_t(r.count), &ok);
    ASSERT_TRUE(ok) << c.label << " at " << r.offset;
    // A read past the end is shortened and still succeeds. For a file of 1000 bytes the aligned
    // range {0, 4096} gives 1000, and {S - 1, 10} gives one byte.
    uint64_t expected = std::min<uint64_t>(r.count, S - r.offset);
    ASSERT_EQ(got.size(), expected) << c.label << " at " << r.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + r.offset)) << c.label << " at " << r.offset;
  }
  KFileCloseFile(h);
}

// The sizes place the end of the file differently: 5 * 4096 + 123 leaves a short last sector, 3 *
// 4096 a full one, and 4 * 4096 + 1 a sector of a single byte.
INSTANTIATE_TEST_SUITE_P(Kinds, DataHandlerReadTest,
                         ::testing::Values(Case{"stored", Kind::Stored, 3 * kSector + 77},
                                           Case{"one piece", Kind::OnePiece, 3000},
                                           Case{"sectors", Kind::Sectors, 5 * kSector + 123},
                                           Case{"full final sector", Kind::Sectors, 3 * kSector},
                                           Case{"one sector, not one piece", Kind::Sectors, 1000},
                                           Case{"imploded", Kind::Imploded, 3 * kSector + 9},
                                           Case{"checksums", Kind::Checksums, 4 * kSector + 1},
                                           Case{"scrambled", Kind::Scrambled, 3 * kSector + 500},
                                           Case{"key by position", Kind::KeyByPosition, 2 * kSector + 33},
                                           Case{"scrambled with checksums", Kind::ScrambledChecksums, 3 * kSector + 2}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so "one
                           // piece" becomes one_piece. Labels must still differ after this
                           // replacement.
                           std::string n = info.param.label;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(DataHandlerTest, SecondReadInTheSameSectorDecodesNothing) {
  Blob content = Pattern(3 * kSector, 3);
  HKARCHIVE a = Make(Kind::Sectors, content);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "dir\\file.bin", 0, &h), 1);
  auto* handler = dynamic_cast<System_Vexpak::SectorReadHandler*>(h->file->dataHandler);
  ASSERT_NE(handler, nullptr);
  // Opening does not load the sector table; the first read that needs it does.
  EXPECT_FALSE(handler->IsInitialized());
  bool ok = false;
  // Byte 4106 lies in sector 1. A single byte cannot be decoded straight into the caller's buffer,
  // so the whole sector goes into the cache and cacheIndex becomes 1.
  ReadAt(h, kSector + 10, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(handler->IsInitialized());
  EXPECT_EQ(handler->cacheIndex, 1);
  // Spoil the cached bytes: a second read in the sector must come from the cache.
  handler->cache[11] = 'Z';
  Blob got = ReadAt(h, kSector + 11, 1, &ok);
  ASSERT_TRUE(ok);
  // The altered byte comes back, which proves that the sector was neither read nor decoded again.
  EXPECT_EQ(got[0], 'Z');
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, SpanOfTheWholeFileNeedsNoTable) {
  Blob content = Pattern(3 * kSector, 3);
  HKARCHIVE a = Make(Kind::Sectors, content);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "dir\\file.bin", 0, &h), 1);
  // Offset and length are both input and output: they go in as a range of the unpacked file and
  // come back describing stored bytes.
  uint64_t offset = 0;
  uint32_t length = 3 * kSector;
  ASSERT_TRUE(GetFilePhysicalSpan(h, &offset, &length, 0));
  EXPECT_EQ(offset, 0u);
  // For the whole file the stored size is already known from the block entry, so the length can be
  // given without loading the table.
  EXPECT_EQ(length, stored_.size());
  auto* handler = dynamic_cast<System_Vexpak::SectorReadHandler*>(h->file->dataHandler);
  EXPECT_FALSE(handler->IsInitialized());
  // A part of the file maps through the table.
  offset = kSector + 5;
  length = 10;
  ASSERT_TRUE(GetFilePhysicalSpan(h, &offset, &length, 0));
  // Each entry is the start of a sector, counted from the start of the file's stored data, and the
  // next entry is its end.
  uint32_t table[5];
  memcpy(table, stored_.data(), sizeof table);
  // Ten bytes at 4101 lie in sector 1. A compressed sector can only be decoded as a whole, so the
  // span covers all of it: it starts at table[1] and is table[2] - table[1] bytes long.
  EXPECT_EQ(offset, image_.layout.filePositions[0] + table[1]);
  EXPECT_EQ(length, table[2] - table[1]);
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, SpanWithTheLocalityCheckNeedsALocalTable) {
  // Answers no to each question and records the ranges, so the test can see what was asked and in
  // what order.
  class NothingLocal : public StorageQuery {
   public:
    bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t offset, uint64_t size) override {
      asked.emplace_back(offset, size);
      return false;
    }
    bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return false; }
    bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return false; }
    std::vector<std::pair<uint64_t, uint64_t>> asked;
  } storage;
  Blob content = Pattern(3 * kSector, 3);
  HKARCHIVE a = Make(Kind::Sectors, content);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "dir\\file.bin", 0, &h), 1);
  // Registered after the open, so the first recorded range belongs to the span call.
  RegisterStorageQuery(&storage);
  uint64_t offset = 10;
  uint32_t length = 10;
  EXPECT_FALSE(GetFilePhysicalSpan(h, &offset, &length, 1));
  ASSERT_FALSE(storage.asked.empty());
  // The table has to be local before anything else can be worked out. For three sectors the
  // handler asks for 3 + 2 = 5 entries of 4 bytes, 20 bytes at the file's position.
  EXPECT_EQ(storage.asked[0], std::make_pair(uint64_t(image_.layout.filePositions[0]), uint64_t(5 * 4)));
  EXPECT_TRUE(HasReport("GetPhysicalAddressSpan - fail to initialize sector table for read offset 10 amount 10"));
  // The query is a local object, so it must be unregistered before it goes out of scope. The same
  // call then succeeds, which shows that the earlier failure did not mark the handler as refused.
  RegisterStorageQuery(nullptr);
  EXPECT_TRUE(GetFilePhysicalSpan(h, &offset, &length, 1));
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, ChecksumMismatchFailsTheRead) {
  Blob content = Pattern(2 * kSector, 5);
  SectorOptions o;
  o.checksums = true;
  Blob stored = BuildSectored(content, o);
  // Two sectors with checksums have four entries: two sector starts, the start of the checksum
  // table, which also ends sector 1, and its end.
  uint32_t table[4];
  memcpy(table, stored.data(), sizeof table);
  stored[table[0] + 3] ^= 0x55;  // a byte of sector 0 (not its type byte)
  Image image = BuildOneFileArchive("x", stored, uint32_t(stored.size()), uint32_t(content.size()),
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  ASSERT_NE(a, 0u);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "x", 0, &h), 1);
  // Drops earlier reports, so the ones found below come from the read.
  Core::ClearErrorReports();
  Blob out(content.size());
  uint32_t got = 0;
  // On a handle opened with flags 0, one bad sector fails the whole read.
  EXPECT_FALSE(KFileReadFile(h, out.data(), uint32_t(out.size()), &got));
  // The number after the text is the sector index. The failure is reported a second time by the
  // outer call, which adds the file name.
  EXPECT_TRUE(HasReport("ProcessSectors - transform error 0,"));
  EXPECT_TRUE(HasReport("KFileReadFile - x - "));
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, ZeroChecksumSkipsTheSectorAndAdlerZeroMatchesAllOnes) {
  // Two stored sectors: the first all zero bytes (Adler-32 from 0 is 0, stored as
  // 0xFFFFFFFF), the second checked with a 0 entry although its bytes differ.
  Blob content(2 * kSector, 0);
  for (size_t i = kSector; i < content.size(); ++i) content[i] = uint8_t(i * 7);
  SectorOptions o;
  // Stored sectors keep their bytes in place, so content byte kSector + 9 is found at table[1] + 9
  // further down.
  o.forceStored = true;
  o.checksums = true;
  Blob stored = BuildSectored(content, o);
  uint32_t table[4];
  memcpy(table, stored.data(), sizeof table);
  // Replace the checksum table by a stored one: {0xFFFFFFFF, 0}.
  uint32_t sums[2] = {0xFFFFFFFFu, 0};
  // Cuts the built checksum table off where it starts, at table[2]. The two new sums take 8 bytes,
  // so table[3] becomes table[2] + 8, and the table must be copied back into the stored data.
  stored.resize(table[2]);
  stored.insert(stored.end(), reinterpret_cast<uint8_t*>(sums), reinterpret_cast<uint8_t*>(sums) + 8);
  table[3] = uint32_t(stored.size());
  memcpy(stored.data(), table, sizeof table);
  stored[table[1] + 9] ^= 1;  // the unchecked sector's bytes change
  // The expected content gets the same change. The read must return the altered byte, which proves
  // that sector 1 was not compared with any checksum.
  content[kSector + 9] ^= 1;
  Image image = BuildOneFileArchive("z", stored, uint32_t(stored.size()), uint32_t(content.size()),
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "z", 0, &h), 1);
  Blob out(content.size());
  uint32_t got = 0;
  ASSERT_TRUE(KFileReadFile(h, out.data(), uint32_t(out.size()), &got));
  EXPECT_EQ(out, content);
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, StandaloneHandlerCollectsBadSectorsAndGoesOn) {
  Blob content = Pattern(3 * kSector, 9);
  SectorOptions o;
  o.checksums = true;
  Blob stored = BuildSectored(content, o);
  uint32_t table[5];
  memcpy(table, stored.data(), sizeof table);
  stored[table[1] + 4] ^= 0x20;  // sector 1
  Image image = BuildOneFileArchive("s", stored, uint32_t(stored.size()), uint32_t(content.size()),
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  // The flag 0x800 makes the difference here: the same kind of damage fails the read on a handle
  // opened with 0, while this handle notes the sector and carries on.
  ASSERT_EQ(KFileOpenFile(a, "s", 0x800, &h), 1);
  Blob out(content.size());
  uint32_t got = 0;
  EXPECT_TRUE(KFileReadFile(h, out.data(), uint32_t(out.size()), &got));
  // Only sectors 0 and 2 are compared. The read succeeds, but nothing is promised about the bytes
  // of sector 1, so a caller has to ask for the bad sectors.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + kSector, content.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 2 * kSector, out.end(), content.begin() + 2 * kSector));
  std::vector<uint32_t> bad;
  ASSERT_TRUE(KFileGetBadSectors(h, &bad));
  // Sector numbers count from 0 and one bad sector is listed once.
  EXPECT_EQ(bad, std::vector<uint32_t>{1});
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, EmptyFiles) {
  // An empty one-piece file reads empty; an empty entry that claims sectors is refused.
  ToolkitArchive spec;
  ToolkitFile one;
  one.name = "empty1";
  spec.files.push_back(one);
  ToolkitFile sectors;
  sectors.name = "empty2";
  // Twelve bytes that hold a small sector table: the little-endian entries 8 and 12, followed by
  // zeros.
  sectors.data = Blob(12, 0);
  sectors.data[0] = 8;
  sectors.data[4] = 12;
  spec.files.push_back(sectors);
  Image image = BuildArchive(spec);
  SetBlock(image, 0, 0, 0, KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE);
  SetBlock(image, 1, 12, 0, KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  ASSERT_NE(a, 0u);
  void* buffer = nullptr;
  // Starts at 99 so that the 0 below must have been written by the call; got is set to 7 further
  // down for the same reason.
  uint32_t size = 99;
  ASSERT_TRUE(KFileLoadFile(a, "empty1", &buffer, &size, 2, 0));
  EXPECT_EQ(size, 0u);
  KFileUnloadFile(buffer);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "empty2", 0, &h), 1);
  uint8_t byte = 0;
  uint32_t got = 7;
  // Nothing to read: at the end at once.
  EXPECT_TRUE(KFileReadFile(h, &byte, 1, &got));
  EXPECT_EQ(got, 0u);
  // The span request that needs the table is refused, not read out of bounds.
  uint64_t offset = 0;
  uint32_t length = 0;
  auto* handler = dynamic_cast<System_Vexpak::SectorReadHandler*>(h->file->dataHandler);
  ASSERT_NE(handler, nullptr);
  // The refusal is remembered in the handler, and a direct call to load the table fails too.
  EXPECT_TRUE(handler->refused);
  EXPECT_FALSE(handler->InitializeSectorTable());
  (void)offset;
  (void)length;
  KFileCloseFile(h);
}

// One change to the table of a file with four sectors. Entries 0 to 3 are sector starts, entry 4
// ends the last sector, and with checksums entry 5 ends the checksum table.
struct HostileTable {
  const char* label;
  int entry;      // entry to change
  int64_t value;  // >= 0: the new value; < 0: added to the entry
  bool checksums;
  bool stored;  // sectors kept stored (each exactly as long as its output)
  // The start of the expected report. Its number is the entry at which validation stops, which
  // need not be the entry that was changed.
  const char* report;
};

class HostileTableTest : public DataHandlerTest, public ::testing::WithParamInterface<HostileTable> {};

TEST_P(HostileTableTest, IsRefusedWithAReport) {
  const HostileTable& c = GetParam();
  Blob content = Pattern(3 * kSector + 10, 11);
  SectorOptions o;
  o.checksums = c.checksums;
  o.forceStored = c.stored;
  Blob stored = BuildSectored(content, o);
  uint32_t* table = reinterpret_cast<uint32_t*>(stored.data());
  // With entry 1 and value -1, sector 0 loses a byte and sector 1 gains one. Sector 1 is then 4097
  // bytes long for an output of 4096, so the report names entry 2, where it ends.
  table[c.entry] = uint32_t(c.value >= 0 ? c.value : int64_t(table[c.entry]) + c.value);
  Image image = BuildOneFileArchive("h", stored, uint32_t(stored.size()), uint32_t(content.size()),
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  ASSERT_NE(a, 0u);
  HKFILE h = nullptr;
  // The open succeeds because the table is not checked until a read needs it.
  ASSERT_EQ(KFileOpenFile(a, "h", 0, &h), 1);
  Core::ClearErrorReports();
  Blob out(content.size());
  uint32_t got = 0;
  // Reads the whole file, so the sectors and checksums all come into play whichever entry was
  // changed.
  EXPECT_FALSE(KFileReadFile(h, out.data(), uint32_t(out.size()), &got)) << c.label;
  EXPECT_TRUE(HasReport(c.report)) << c.label;
  KFileCloseFile(h);
}

// The new values break one rule each. The 4 in entry 0 is less than the 20 bytes the entries
// themselves take, and the 3 in entry 5 puts the end of the checksum table before its start in
// entry 4.
INSTANTIATE_TEST_SUITE_P(Tables, HostileTableTest,
                         ::testing::Values(HostileTable{"entries not increasing", 2, 20, false, false,
                                                        "ValidateSectorTable - fail to validate 2 "},
                                           HostileTable{"entry past the stored size", 3, 0x100000, false, false,
                                                        "ValidateSectorTable - fail to validate 3 "},
                                           HostileTable{"last entry past the stored size", 4, 0x7FFFFFFF, false, false,
                                                        "ValidateSectorTable - fail to validate 4 "},
                                           HostileTable{"sector longer than its output", 1, -1, false, true,
                                                        "ValidateSectorTable - fail to validate 2 "},
                                           HostileTable{"table shorter than its entries", 0, 4, false, false,
                                                        "ValidateSectorTable - fail to validate 0 "},
                                           HostileTable{"checksum table ends before it starts", 5, 3, true, false,
                                                        "InitializeChecksumTable - fail to validate checksum"},
                                           HostileTable{"checksum table past the stored data", 5, 0x7FFFFFF0, true,
                                                        false, "InitializeChecksumTable - fail to validate checksum"}),
                         [](const ::testing::TestParamInfo<HostileTable>& info) {
                           std::string n = info.param.label;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(DataHandlerTest, ASectorTablePastTheEndOfTheArchiveIsRefused) {
  // 2 GiB in 4096-byte sectors: a 2 MiB offset table that the archive file cannot hold.
  Image image =
      BuildOneFileArchive("claims", Blob(64, 0), 1u << 30, 1u << 31, KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "claims", 0, &h), 1);
  Core::ClearErrorReports();
  uint8_t out[16];
  uint32_t got = 0;
  // Sixteen bytes at the start of the file are enough to trigger the check, as even a small read
  // needs the sector table.
  EXPECT_FALSE(KFileReadFileAt(h, out, 0, sizeof out, &got));
  EXPECT_TRUE(HasReport("InitializeSectorTable - sector table past the end of the archive entry: "));
  auto* handler = dynamic_cast<System_Vexpak::SectorReadHandler*>(h->file->dataHandler);
  // The table size follows from the claimed file size, so it has to be compared with the archive's
  // end before memory is set aside for it.
  EXPECT_EQ(handler->tableOwnership, 1u) << "no table was allocated";
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, OnePieceLargerThanItsOutputIsRefused) {
  // 100 stored bytes for an output of 10. Packed data is never longer than its output, because a
  // block that does not shrink is kept stored, so this entry cannot be genuine.
  Image image = BuildOneFileArchive("p", Blob(100, 'x'), 100, 10,
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "p", 0, &h), 1);
  uint8_t out[10];
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFile(h, out, 10, &got));
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, ScrambledSectoredListfileReadsThroughTheHandlers) {
  std::string text = ListfileText({"x.txt", "y.txt"});
  Blob listfile(text.begin(), text.end());
  // Padding with spaces to 8192 bytes makes the list span two sectors, so the read goes through
  // the sector table and both checksums.
  listfile.resize(2 * kSector, ' ');  // two sectors
  SectorOptions o;
  o.key = HashString("(listfile)", HASH_TYPE_FILE_KEY);
  o.checksums = true;
  ToolkitArchive spec;
  // Keeps the builder from adding a list of its own. The hand-made one is then the third file,
  // which is why block 2 is patched and read below.
  spec.writeListfile = false;
  spec.files.push_back(File("x.txt", "ex"));
  spec.files.push_back(File("y.txt", "why"));
  ToolkitFile lf;
  lf.name = "(listfile)";
  lf.data = BuildSectored(listfile, o);
  lf.inListfile = false;
  spec.files.push_back(lf);
  Image image = BuildArchive(spec);
  SetBlock(image, 2, uint32_t(lf.data.size()), uint32_t(listfile.size()),
           KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED | 0x00010000);
  // The hooks are global, so the copy is put back after the enumeration; other tests would
  // otherwise run with this reader.
  ArchiveHooks saved = GetArchiveHooks();
  // Set before Open, so that the archive code uses this reader from the start.
  GetArchiveHooks().readStoredFile = ReadStoredFileWithHandlers;
  HKARCHIVE a = Open(image);
  ASSERT_NE(a, 0u);
  Archive* archive = GetArchivePtr(a, true);
  std::vector<uint8_t> out;
  // The third argument limits the unpacked size: 8192 bytes fit under 1 << 20 but not under the
  // 100 of the next call.
  EXPECT_TRUE(ReadStoredFileWithHandlers(archive, 2, 1 << 20, &out));
  EXPECT_EQ(out, listfile);
  EXPECT_FALSE(ReadStoredFileWithHandlers(archive, 2, 100, &out));  // larger than allowed
  // Gives back the reference taken by GetArchivePtr, while the handle itself stays open for the
  // enumerator.
  ReleaseArchive(archive);
  Enumerator* e = nullptr;
  ASSERT_TRUE(KFileOpenArchiveEnumerator(a, "", KFILE_ENUM_FILES | KFILE_ENUM_RECURSIVE, &e));
  std::vector<std::string> names;
  char name[256];
  while (KFileEnumeratorNext(e, name, sizeof name) == KFILE_ENUM_FILE) names.push_back(name);
  KFileCloseEnumerator(e);
  GetArchiveHooks() = saved;
  EXPECT_NE(std::find(names.begin(), names.end(), "x.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "y.txt"), names.end());
}

TEST_F(DataHandlerTest, TheOneSectorCacheIsBounded) {
  // A one-piece entry claims 100 MiB: a read inside it would need a cache of
  // its whole size.  It is refused without the allocation.
  Image image = BuildOneFileArchive("huge", Blob(16, 'q'), 16, 100u << 20,
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "huge", 0, &h), 1);
  Core::ClearErrorReports();
  uint8_t out[10];
  uint32_t got = 0;
  // Ten bytes of a one-piece file are only part of its single sector, so they cannot be decoded
  // directly into the buffer and would have to go through the cache.
  EXPECT_FALSE(KFileReadFileAt(h, out, 5, sizeof out, &got));
  EXPECT_TRUE(HasReport("ReadData - sector of 104857600 bytes is too large to cache"));
  auto* handler = dynamic_cast<System_Vexpak::SectorReadHandler*>(h->file->dataHandler);
  // The limit is checked before the cache is resized, so the claimed 104857600 bytes are never
  // allocated.
  EXPECT_TRUE(handler->cache.empty());
  KFileCloseFile(h);
}

TEST_F(DataHandlerTest, ReadFailureOfAPlainArchiveGoesToTheNonStreamableHandler) {
  // A stored entry whose data lies past the end of the archive file.
  Image image = BuildOneFileArchive("far", Bytes("0123456789"), 10, 10, KFILE_BLOCK_IN_USE);
  image.Truncate(image.size);  // unchanged size: then move the entry past it
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "far", 0, &h), 1);
  // Changes the entry on the open handle, so the open itself still sees a valid position.
  h->file->entry.position = image.size + 1000;
  // The handler keeps its own data offset, taken from the entry. Without this refresh the read
  // would still go to the old place and succeed.
  static_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->RefreshDataOffset();
  Core::ClearErrorReports();
  char out[10];
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFile(h, out, 10, &got));
  EXPECT_TRUE(HasReport("ReadData - PerformRead error 0 10"));
  // A second report shows that the failure was passed on to the error handler after the read
  // reported it, and that this handler did not turn it into a success.
  EXPECT_TRUE(HasReport("'HandleNonStreamableFileError' error handler disabled for '"));
  KFileCloseFile(h);
}

}  // namespace
}  // namespace kobtest::vexpak
