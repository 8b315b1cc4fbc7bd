// The archive header: encoding, the checks of a candidate, the header
// search (user data, 512-byte steps, last header, versions and sizes, the
// format-3 MD5) and the writing of headers.
#include "archive/ArchiveHeader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/Archive.h"
#include "archive/ArchiveHooks.h"
#include "archive/ArchiveTables.h"
#include "archive/GlobalState.h"
#include "archive/tests/ArchiveTestSupport.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

// The smallest archive that still has something to look up. Finding "a.txt" after opening proves
// that the tables were read from the right place, not merely that a header was accepted.
ToolkitArchive Simple(uint16_t version = 1) {
  ToolkitArchive a;
  a.version = version;
  a.files.push_back(File("a.txt", "alpha"));
  return a;
}

Archive* Get(HKARCHIVE h) { return GetArchivePtr(h, false); }

// Most tests build an image, damage or shift it, and open it through the public call. The
// validation and encoding tests work on header bytes directly, without a file.
class HeaderTest : public ArchiveTest {};

TEST_F(HeaderTest, UserDataHeaderPlacesTheArchiveBase) {
  ToolkitArchive a = Simple();
  a.userDataSize = 300;  // 12 + 300 rounds up to 512
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Get(h)->archiveBase, 512u);
  EXPECT_EQ(Get(h)->userDataPosition, 12u);
  EXPECT_EQ(Get(h)->userDataSize, 300u);
  uint64_t base = 0;
  // The public call must report the same base as the internal field.
  ASSERT_TRUE(KFileGetArchiveBase(h, &base));
  EXPECT_EQ(base, 512u);
  EXPECT_GE(FindHashEntry(Get(h), "a.txt", true), 0);
}

// 1536 is 3 * 512 and is found, 1000 lies between two steps and is missed. With flag 0x8 just
// offset 0 counts, so the same archive opens with prefix 0 but not with prefix 512.
TEST_F(HeaderTest, ScanFindsHeadersOnlyAt512ByteSteps) {
  struct Case {
    uint64_t prefix;
    uint32_t flags;
    bool found;
  } cases[] = {{1536, 0, true}, {1000, 0, false}, {0, 0x8, true}, {512, 0x8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ToolkitArchive a = Simple();
    a.prefixBytes = c.prefix;
    HKARCHIVE h = Open(a, c.flags);
    EXPECT_EQ(h != 0, c.found);
    if (h) {
      EXPECT_EQ(Get(h)->archiveBase, c.prefix);
    } else {
      EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
    }
  }
}

TEST_F(HeaderTest, LastHeaderFlagOpensTheSecondOfTwoArchives) {
  Image first = BuildArchive(Simple());
  ToolkitArchive second = Simple();
  second.files[0] = File("second.txt", "beta");
  // Rounds the first archive's size up to the next 512-byte step, where the search can find the
  // second header: a size of 700 would give 1024.
  second.prefixBytes = (first.size + 511) & ~uint64_t(511);
  Image both = BuildArchive(second);
  // Lays the first archive over the second one's prefix. The prefix is at least as long as the
  // first archive, so the second stays whole.
  for (const auto& seg : first.segments) both.Patch(seg.first, seg.second.data(), seg.second.size());
  HKARCHIVE last = Open(both, 0x20);
  ASSERT_NE(last, 0u);
  EXPECT_EQ(Get(last)->archiveBase, second.prefixBytes);
  EXPECT_GE(FindHashEntry(Get(last), "second.txt", true), 0);
  // Opening by path without flag 0x20 must stop at the first header, at offset 0.
  HKARCHIVE firstOne = OpenPath(Path("a.vxp"));
  ASSERT_NE(firstOne, 0u);
  EXPECT_EQ(Get(firstOne)->archiveBase, 0u);
}

// Size and version are judged together. Version 2 opens with 44 or 68 bytes but is then seen as
// version 1, while 60 is refused. For refused pairs seenVersion is a filler that is not compared.
TEST_F(HeaderTest, FormatVersionsAndHeaderSizes) {
  struct Case {
    uint16_t version;
    uint32_t size;
    bool accepted;
    uint16_t seenVersion;
  } cases[] = {{0, 32, true, 0}, {0, 44, false, 0}, {1, 44, true, 1},  {1, 68, false, 0}, {2, 68, true, 1},
               {2, 44, true, 1}, {2, 60, false, 0}, {3, 208, true, 3}, {3, 68, false, 0}, {4, 240, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << "/" << c.size);
    ToolkitArchive a = Simple(c.version);
    a.headerSize = c.size;
    HKARCHIVE h = Open(a);
    EXPECT_EQ(h != 0, c.accepted);
    if (!h) continue;
    EXPECT_EQ(KFileGetArchiveVersion(h), c.seenVersion);
    EXPECT_GE(FindHashEntry(Get(h), "a.txt", true), 0);
    KFileCloseArchive(h);
    Forget(h);
  }
}

TEST_F(HeaderTest, Format3HeaderMD5MismatchIsRefusedAndTheScanGoesOn) {
  // The switch takes no archive handle and so reaches beyond this one open, which is why the test
  // sets it back at its end.
  KFileSetRepairDisabled(true);
  Image bad = BuildArchive(Simple(3));
  bad.PatchHeader32(8, 12345);  // archive size changed, MD5 left stale
  HKARCHIVE h = Open(bad);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
  EXPECT_TRUE(HasReport("s_OpenArchive - Failed to validate archive header hash"));

  // A good header 512 bytes further is found by the scan.
  ToolkitArchive later = Simple(3);
  later.prefixBytes = 512;
  Image image = BuildArchive(later);
  // Offset 0 gets the four magic bytes and nothing else, so a candidate is there but cannot pass,
  // and the search has to go on to 512.
  image.Patch(0, "VXP\x1A", 4);
  h = Open(image);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Get(h)->archiveBase, 512u);
  KFileSetRepairDisabled(false);
}

TEST_F(HeaderTest, Format3RepairHookMayFetchTheHeaderAgain) {
  Image good = BuildArchive(Simple(3));
  // Static, so that the lambda below can use it without a capture.
  static std::vector<uint8_t> s_goodHeader;
  s_goodHeader = std::vector<uint8_t>(good.segments[0].second.begin(), good.segments[0].second.begin() + 208);
  Image bad = good;
  // The MD5 fills the last 16 of the header's 208 bytes, so it starts at 208 - 16 = 192. Its first
  // four bytes are zeroed here.
  bad.PatchHeader32(192, 0);  // the MD5 itself is damaged
  EXPECT_EQ(Open(bad), 0u);   // the default hook gives "not yet"
  // GetArchiveHooks gives a reference to the hooks in use, so a copy is kept and put back at the
  // end, before other tests can meet this hook.
  ArchiveHooks saved = GetArchiveHooks();
  GetArchiveHooks().repairHeaderV3 = [](HKFILERecord*, uint8_t* buffer, uint64_t, uint32_t length) {
    // The hook copies 208 bytes, so it must refuse a shorter buffer.
    if (length < 208) return false;
    memcpy(buffer, s_goodHeader.data(), 208);
    return true;
  };
  EXPECT_NE(Open(bad), 0u);
  GetArchiveHooks() = saved;
}

TEST_F(HeaderTest, EachValidationCheck) {
  const uint64_t F = 100000;
  // The valid row lays the tables end to end: 16 hash entries of 16 bytes put the block table at
  // 1000 + 256 = 1256, and 4 block entries end at 1320. Other rows break one relation, such as
  // 1300 for a gap of 44 bytes. The huge hash count in the "block beyond file" row puts the hash
  // table's end past 150000, so that row has no gap.
  struct Case {
    const char* what;
    uint32_t hashPos, blockPos, hashCount, blockCount;
    uint64_t extPos;
    HeaderCheck expected;
  } cases[] = {
      {"valid", 1000, 1256, 16, 4, 0, HeaderCheck::Valid},
      {"hash at 0", 0, 1256, 16, 4, 0, HeaderCheck::HashTableAtZero},
      {"hash beyond file", 200000, 200256, 16, 4, 0, HeaderCheck::HashTableBeyondFile},
      {"block below hash", 1000, 900, 16, 4, 0, HeaderCheck::BlockTableBelowHashTable},
      {"block beyond file", 1000, 150000, 0xFFFFFFF, 4, 0, HeaderCheck::BlockTableBeyondFile},
      {"gap between tables", 1000, 1300, 16, 4, 0, HeaderCheck::GapBetweenTables},
      {"ext beyond file", 1000, 1256, 16, 4, 200000, HeaderCheck::ExtTableBeyondFile},
      {"ext below block", 1000, 1256, 16, 4, 1100, HeaderCheck::ExtTableBelowBlockTable},
      {"gap before the extended table", 1000, 1256, 16, 4, 1400, HeaderCheck::GapBeforeExtTable},
      {"extended table ends beyond the file", 1000, 1256, 16, 60000, 99990, HeaderCheck::ExtTableEndBeyondFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveHeader h;
    h.magic = kHeaderMagic;
    h.headerSize = 44;
    h.version = 1;
    h.hashTablePos32 = c.hashPos;
    h.blockTablePos32 = c.blockPos;
    h.hashCount = c.hashCount;
    h.blockCount = c.blockCount;
    h.extBlockTablePos = c.extPos;
    uint8_t bytes[kFullHeaderSize];
    // The check works on encoded bytes, so each row also passes through the encoder.
    EncodeArchiveHeader(h, bytes);
    ArchiveHeader out;
    EXPECT_EQ(CheckArchiveHeader(bytes, F, &out), c.expected);
  }
  // The extended table's end and the 64-bit archive size.
  ArchiveHeader h;
  h.magic = kHeaderMagic;
  h.headerSize = 208;
  h.version = 3;
  h.hashTablePos32 = 1000;
  h.blockTablePos32 = 1256;
  h.hashCount = 16;
  h.blockCount = 4;
  h.extBlockTablePos = 99996;
  // Moves the tables so that they still touch: hash at 99676, block at 99932, extended at 99996.
  // Just 4 bytes are then left before F for 4 extended entries, so the table's end is the one
  // thing wrong.
  h.blockTablePos32 = 99996 - 64;
  h.hashTablePos32 = 99996 - 64 - 256;
  uint8_t bytes[kFullHeaderSize];
  EncodeArchiveHeader(h, bytes);
  ArchiveHeader out;
  EXPECT_EQ(CheckArchiveHeader(bytes, F, &out), HeaderCheck::ExtTableEndBeyondFile);
  // A position of 0 means there is no extended table, as in the valid row, which leaves the
  // archive size, one byte beyond the file, as the remaining error.
  h.extBlockTablePos = 0;
  h.archiveSize64 = F + 1;
  EncodeArchiveHeader(h, bytes);
  EXPECT_EQ(CheckArchiveHeader(bytes, F, &out), HeaderCheck::ArchiveSizeBeyondFile);
  // The archive size is still too large in these bytes, so this result also shows that the magic
  // is checked first.
  bytes[0] = 'X';
  EXPECT_EQ(CheckArchiveHeader(bytes, F, &out), HeaderCheck::BadMagic);
}

TEST_F(HeaderTest, HostileHeadersGiveNotAnArchive) {
  struct Case {
    const char* what;
    uint32_t field;
    uint32_t value;
  } cases[] = {{"hash table at 0", 16, 0},
               {"block table beyond the hash table's end", 20, 0x7FFFFFF0},
               {"sector shift too large", 14, 40},
               {"bad magic", 0, 0x12345678}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image = BuildArchive(Simple());
    // The sector shift is a 16-bit field. A 32-bit patch at 14 would also overwrite the start of
    // the hash table position at 16 and test two errors at once.
    if (c.field == 14)
      image.PatchHeader16(14, uint16_t(c.value));
    else
      image.PatchHeader32(c.field, c.value);
    EXPECT_EQ(Open(image), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
    EXPECT_TRUE(HasReport("OpenArchive - KFILE_ERROR_NOT_ARCHIVE - "));
  }
}

TEST_F(HeaderTest, FileShorterThanAHeaderEndsTheSearch) {
  // 43 is one byte short of the 44-byte version 1 header, so even a nearly complete header must
  // not be accepted.
  for (size_t size : {0, 10, 43}) {
    Image image = BuildArchive(Simple());
    image.Truncate(size);
    EXPECT_EQ(Open(image), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
  }
}

TEST_F(HeaderTest, SelfPointingUserDataHeaderDoesNotHang) {
  Image image = BuildArchive(Simple());
  ToolkitArchive withUserData = Simple();
  withUserData.userDataSize = 100;
  image = BuildArchive(withUserData);
  image.Patch32(8, 0);  // offset 0: points at itself, so it counts as no header
  HKARCHIVE h = Open(image);
  ASSERT_NE(h, 0u);  // the scan goes on and finds the header 512 bytes further
  EXPECT_EQ(Get(h)->archiveBase, 512u);
  // The user data header was rejected, so its size of 100 must not appear in the opened archive.
  EXPECT_EQ(Get(h)->userDataSize, 0u);
  image.Patch32(8, 0);
  // The search for the last header has to get past the same bytes and end as well.
  EXPECT_NE(Open(image, 0x20), 0u);
}

TEST_F(HeaderTest, ZeroSizedArchiveWithLastHeaderFlagDoesNotHang) {
  Image image = BuildArchive(Simple());
  // The archive size is at offset 8. A search that steps over each archive by its stored size
  // would never leave this one, so the test finishes only if the search still moves forward.
  image.PatchHeader32(8, 0);
  HKARCHIVE h = Open(image, 0x20);
  EXPECT_NE(h, 0u);
}

TEST_F(HeaderTest, SectorShiftGivesSectorSizeAndWritingStoresIt) {
  ToolkitArchive a = Simple();
  a.sectorShift = 3;
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // The sector size is 512 shifted left by the stored value: 512 << 3 = 4096.
  EXPECT_EQ(KFileGetArchiveSectorSize(h), 4096u);

  // A created archive with 4096-byte sectors stores the shift 3.
  KFileArchiveParams params;
  params.sectorSize = 4096;
  HKARCHIVE created = 0;
  ASSERT_TRUE(KFileCreateNewArchive(Path("new.vxp").c_str(), 0, 0, &created, &params));
  // The handle is given up before the file is read, so the checks see what is on disk and not what
  // the open archive holds in memory.
  KFileDiscardArchive(created);
  FILE* f = fopen(Path("new.vxp").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t header[44] = {};
  ASSERT_EQ(fread(header, 1, 44, f), 44u);
  fclose(f);
  EXPECT_EQ(header[14], 3);
  EXPECT_EQ(memcmp(header, "VXP\x1A", 4), 0);
  EXPECT_EQ(header[4], 44);
}

TEST_F(HeaderTest, EncodingRoundTrips) {
  ArchiveHeader h;
  h.magic = kHeaderMagic;
  h.headerSize = 208;
  h.version = 3;
  // Needs more than 32 bits, so the round trip fails if the upper half is dropped. The low byte,
  // 0x89, comes first, at offset 32, and the next field starts 8 bytes later, at 40.
  h.extBlockTablePos = 0x123456789ull;
  h.hashTablePosHigh = 7;
  h.rawChunkSize = 16384;
  // The last byte of the MD5 is also the last of the 208, so a copy that stops short would lose
  // it.
  h.headerMD5[15] = 9;
  uint8_t bytes[kFullHeaderSize];
  EncodeArchiveHeader(h, bytes);
  EXPECT_EQ(bytes[32], 0x89);
  EXPECT_EQ(bytes[40], 7);
  ArchiveHeader back;
  DecodeArchiveHeader(bytes, &back);
  EXPECT_EQ(back.extBlockTablePos, h.extBlockTablePos);
  EXPECT_EQ(back.rawChunkSize, 16384u);
  EXPECT_EQ(back.headerMD5[15], 9);
  EXPECT_EQ(HeaderSizeForVersion(0), 32u);
  EXPECT_EQ(HeaderSizeForVersion(2), 68u);
  // Version 7 is not among the formats opened above and gets the 68 bytes of version 2.
  EXPECT_EQ(HeaderSizeForVersion(7), 68u);
}

}  // namespace
