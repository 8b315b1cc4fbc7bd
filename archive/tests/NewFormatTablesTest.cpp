// New-format tables: bit arrays, the name hash, block-entry layouts, slot
// counts and wrap-around, stored layouts and every hostile field refused,
// and the compact read-only open of archives written by the library.
#include "archive/NewFormatTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "archive/ArchiveTables.h"
#include "archive/CoreServices.h"
#include "archive/Enumerator.h"
#include "archive/Listfile.h"
#include "archive/StorageQuery.h"
#include "archive/LittleEndian.h"
#include "archive/tests/WriteTestSupport.h"
#include "core/MD5.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

// Each row writes one field into a zeroed array and then checks both the raw bytes and the value
// read back. The byte check matters because Set and Get could agree with each other and still use
// a bit order that stored tables do not have.
TEST(BitArrayTest, FieldsAreStoredLeastSignificantBitFirst) {
  struct Case {
    uint64_t offset;
    uint32_t width;
    uint64_t value;
    std::vector<uint8_t> bytes;  // the array of 24 bits after the write
  };
  // In the row {4, 8, 0xAB} the low digit B lands in bits 4 to 7 of byte 0, giving 0xB0, and the
  // high digit A in bits 0 to 3 of byte 1, giving 0x0A. The last row has width 0: Set succeeds and
  // changes nothing.
  const Case cases[] = {
      {0, 1, 1, {0x01, 0x00, 0x00}},         {7, 1, 1, {0x80, 0x00, 0x00}},
      {4, 8, 0xAB, {0xB0, 0x0A, 0x00}},      {3, 13, 0x1FFF, {0xF8, 0xFF, 0x00}},
      {0, 24, 0x123456, {0x56, 0x34, 0x12}}, {5, 3, 0xFF, {0xE0, 0x00, 0x00}},  // only the field's bits change
      {9, 0, 0xFF, {0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    BitArray a(24, 0);
    ASSERT_TRUE(a.Set(c.offset, c.width, c.value)) << c.offset;
    EXPECT_EQ(a.Bytes(), c.bytes) << c.offset << "/" << c.width;
    // Shifting a 64-bit value by 64 is undefined, so the full width needs its own mask. For {5, 3,
    // 0xFF} the mask is 7, and 7 is what Get must return.
    const uint64_t mask = c.width == 64 ? ~0ull : (1ull << c.width) - 1;
    EXPECT_EQ(a.Get(c.offset, c.width), c.value & mask);
  }
  BitArray a(24, 0xFF);
  // Bits 20 to 23 exist and are set, while 24 to 27 lie past the end, so the eight bits read as
  // 0x0F.
  EXPECT_EQ(a.Get(20, 8), 0x0Fu) << "bits past the end read as 0";
  // The field would end at bit 25 of 24. Set refuses it as a whole; the byte check below shows
  // that not even the four bits that fit were cleared.
  EXPECT_FALSE(a.Set(20, 5, 0));
  EXPECT_EQ(a.Bytes(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(a.Set(0, 24, 0));
  BitArray wide(130, 0);
  // A 64-bit field at bit 61 runs to bit 124 and touches nine bytes, 7 to 15, so a single
  // eight-byte access cannot hold it. The 130 bits round up to 17 bytes.
  ASSERT_TRUE(wide.Set(61, 64, 0xFEDCBA9876543210ull));
  EXPECT_EQ(wide.Get(61, 64), 0xFEDCBA9876543210ull);
  EXPECT_EQ(wide.Bytes().size(), 17u);
}

TEST(NameHashTest, Lookup3VectorsAndNormalisation) {
  const char* text = "Four score and seven years ago";
  struct Case {
    uint32_t c, b, outC, outB;
  };
  const Case cases[] = {
      {0, 0, 0x17770551, 0xce7226e6},
      {0, 1, 0xe3607cae, 0xbd371de4},
      {1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const Case& k : cases) {
    // HashLittle2 takes its two seeds in c and b and returns its two results in the same
    // variables, so each row needs fresh copies.
    uint32_t c = k.c, b = k.b;
    Core::HashLittle2(text, strlen(text), &c, &b);
    EXPECT_EQ(c, k.outC);
    EXPECT_EQ(b, k.outB);
  }
  uint32_t c = 0, b = 0;
  // With no bytes to mix and both seeds 0, lookup3 returns its start value in both halves.
  Core::HashLittle2("", 0, &c, &b);
  EXPECT_EQ(c, 0xdeadbeefu);
  EXPECT_EQ(b, 0xdeadbeefu);
  EXPECT_EQ(HashNormalizedName("Dir\\Sub\\FILE.TXT"), HashNormalizedName("dir/sub/file.txt"));
  EXPECT_NE(HashNormalizedName("dir/sub/file.txt"), HashNormalizedName("dir/sub/file.txu"));
  // A null name hashes like the empty name and is not read.
  EXPECT_EQ(HashNormalizedName(nullptr), HashNormalizedName(""));
  // Pins the seeds and the order of the halves: c starts at 2 and gives the low 32 bits, b starts
  // at 1 and gives the high 32. "ABC" is hashed as "abc". Changing any of this would make names in
  // stored tables impossible to find.
  c = 2;
  b = 1;
  Core::HashLittle2("abc", 3, &c, &b);
  EXPECT_EQ(HashNormalizedName("ABC"), (uint64_t(b) << 32) | c);
}

TEST(HashEntryTableTest, SlotCountsAndIndexWidths) {
  // Each row is count, slots and index width. The slots are count x 100 / 75 rounded down, so 100
  // gives 133 and 1 gives 1. The width is what the count itself needs, not the highest index: 1024
  // takes 11 bits although index 1023 would fit in 10.
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {0, 0, 0}, {1, 1, 1}, {3, 4, 2}, {100, 133, 7}, {1024, 1365, 11}};
  for (auto [count, slots, width] : cases) {
    EXPECT_EQ(HashEntrySlotCount(count), slots);
    HashEntryTable t;
    t.Create(count, 64);
    EXPECT_EQ(t.slotCount, slots);
    EXPECT_EQ(t.indexWidth, width);
    EXPECT_EQ(t.tags.size(), slots);
  }
  // With no slots there is no remainder to take for a probe start, so Lookup and Insert have to
  // give up before they compute one.
  HashEntryTable empty;
  empty.Create(0, 64);
  BlockEntryTable blocks;
  blocks.Create(0, 0);
  EXPECT_EQ(empty.Lookup("a", blocks), -1);
  EXPECT_FALSE(empty.Insert("a", 0, &blocks));
}

// Entries with the given (position, size, flags) made into a table.
BlockEntryTable BlocksOf(const std::vector<FileEntry>& entries, uint32_t flags = 0) {
  Archive a(0);
  a.fileEntries = entries;
  a.flags = flags;
  EXPECT_TRUE(BuildBlockEntryTable(&a, false));
  // The table is copied out because the archive that holds it ends with this function.
  BlockEntryTable t = *a.betTable;
  return t;
}

// The file size is one more than the compressed size, so a table that swaps the two fields fails
// the comparison.
FileEntry Entry(uint64_t position, uint64_t size, uint32_t flags) {
  FileEntry e;
  e.position = position;
  e.compressedSize = size;
  e.fileSize = size + 1;
  e.flags = flags;
  return e;
}

TEST(BlockEntryTableTest, LayoutWidthsFollowTheData) {
  using F = BlockEntryTable;
  const uint32_t in = KFILE_BLOCK_IN_USE, comp = KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED;
  struct Case {
    std::vector<FileEntry> entries;
    uint32_t positionWidth, flagWidth, flagWords;
  };
  // Positions 300 and 1000 need 10 bits, since 1000 is below 1024; when they are all 0 the field
  // takes no bits. One shared flag word needs no index either, but two words already take 2 bits,
  // because the width is made for the number of words and not for the highest index.
  const Case cases[] = {
      {{Entry(0, 5, in), Entry(0, 9, in)}, 0, 0, 1},
      {{Entry(300, 5, in), Entry(1000, 9, comp)}, 10, 2, 2},
      {{Entry(1, 5, in), Entry(2, 9, comp), Entry(3, 1, 0)}, 2, 2, 3},
      {{Entry(uint64_t(1) << 40, 5, in)}, 41, 0, 1},
  };
  for (const Case& c : cases) {
    const BlockEntryTable t = BlocksOf(c.entries);
    EXPECT_EQ(t.widths[F::kPosition], c.positionWidth);
    EXPECT_EQ(t.widths[F::kFlagIndex], c.flagWidth);
    EXPECT_EQ(t.flagWords.size(), c.flagWords);
    // The file size starts where the position ends, and the sum below shows that the four fields
    // leave no unused bits in an entry.
    EXPECT_EQ(t.offsets[F::kFileSize], t.widths[F::kPosition]);
    EXPECT_EQ(t.bitsPerEntry, t.widths[0] + t.widths[1] + t.widths[2] + t.widths[3]);
    for (uint32_t i = 0; i < c.entries.size(); ++i) {
      FileEntry e;
      ASSERT_TRUE(t.GetEntry(i, &e));
      EXPECT_EQ(e.position, c.entries[i].position);
      EXPECT_EQ(e.compressedSize, c.entries[i].compressedSize);
      EXPECT_EQ(e.fileSize, c.entries[i].fileSize);
      EXPECT_EQ(e.flags, c.entries[i].flags);
    }
    FileEntry e;
    // The index equal to the count is the first one out of range.
    EXPECT_FALSE(t.GetEntry(uint32_t(c.entries.size()), &e));
  }
  BlockEntryTable none;
  none.Create(2, 0);
  FileEntry e;
  // Index 0 is in range for two entries, so this refusal comes from the empty flag list and not
  // from the count.
  EXPECT_FALSE(none.GetEntry(0, &e)) << "no flag words: every get fails";
  BlockEntryTable one = BlocksOf({Entry(4, 5, in), Entry(8, 9, in)});
  // Both entries share one flag word, so the flag index has width 0 and could not select a second
  // word. The check holds if SetEntry fails or if the list stays below two words.
  EXPECT_FALSE(one.SetEntry(0, Entry(4, 5, comp)) && one.flagWords.size() >= 2);
}

// Two names whose probe starts at the last of the table's four slots.
std::vector<std::string> NamesStartingAtLastSlot(uint32_t slots, size_t wanted) {
  std::vector<std::string> names;
  for (int i = 0; names.size() < wanted; ++i) {
    std::string n = "file" + std::to_string(i) + ".bin";
    // The top bit is set before the remainder is taken. For four slots this makes no difference,
    // as 2^63 divides by 4, but for a count such as 5 it can move the start. The slot count must
    // not be 0.
    const uint64_t h = HashNormalizedName(n.c_str()) | (uint64_t(1) << 63);
    if (h % slots == slots - 1) names.push_back(n);
  }
  return names;
}

TEST(HashEntryTableTest, InsertAndLookupWrapToSlotZero) {
  BlockEntryTable blocks =
      BlocksOf({Entry(1, 1, KFILE_BLOCK_IN_USE), Entry(2, 1, KFILE_BLOCK_IN_USE), Entry(3, 1, KFILE_BLOCK_IN_USE)});
  // Insert also records part of the name hash in the block table, so the width of that part has to
  // be set before the first name goes in.
  blocks.SetNameHashWidth(64);
  HashEntryTable t;
  t.Create(3, 64);
  ASSERT_EQ(t.slotCount, 4u);
  const auto names = NamesStartingAtLastSlot(4, 2);
  // The first name takes slot 3. The second starts there too, finds it used and goes on to slot 0.
  // Their block indexes, 2 and 0, differ from the order of insertion, so a lookup that returned
  // that order would be caught.
  ASSERT_TRUE(t.Insert(names[0].c_str(), 2, &blocks));
  ASSERT_TRUE(t.Insert(names[1].c_str(), 0, &blocks));
  EXPECT_NE(t.tags[3], 0);
  EXPECT_NE(t.tags[0], 0) << "the second name wrapped to slot 0";
  EXPECT_EQ(t.Lookup(names[0].c_str(), blocks), 2);
  EXPECT_EQ(t.Lookup(names[1].c_str(), blocks), 0);
  // Block 1 has no name yet, so the refusal is due to the name alone.
  EXPECT_FALSE(t.Insert(names[1].c_str(), 1, &blocks)) << "duplicate";
  EXPECT_EQ(t.Lookup("absent.bin", blocks), -1);
  // A full table: the lookup of an absent name ends back at its start.
  ASSERT_TRUE(t.Insert("x.bin", 1, &blocks));
  // Three names leave one of the four slots free. A nonzero tag there removes the empty slot that
  // could end the search, so Lookup has to stop by itself after one full round.
  for (uint32_t s = 0; s < 4; ++s)
    if (!t.tags[s]) t.tags[s] = 1;
  EXPECT_EQ(t.Lookup("nothere", blocks), -1);
}

// Holds the tables in memory next to their stored bytes, so a test can parse or damage the bytes
// and still compare with the source.
struct Tables {
  BlockEntryTable blocks;
  HashEntryTable names;
  std::vector<uint8_t> blockBytes, hashBytes;
};

// The order matters: the inserts change the block table as well as the hash table, so both are
// sized and saved after the last insert. The middle entry has different flags, which gives the
// table two flag words.
Tables SampleTables() {
  Tables t;
  t.blocks = BlocksOf({Entry(32, 100, KFILE_BLOCK_IN_USE), Entry(132, 7, KFILE_BLOCK_IN_USE | 0x200),
                       Entry(139, 50, KFILE_BLOCK_IN_USE)});
  t.blocks.SetNameHashWidth(64);
  t.names.Create(3, 64);
  EXPECT_TRUE(t.names.Insert("a.txt", 0, &t.blocks));
  EXPECT_TRUE(t.names.Insert("dir\\b.txt", 1, &t.blocks));
  EXPECT_TRUE(t.names.Insert("c.txt", 2, &t.blocks));
  t.blockBytes.resize(BlockTableStoredSize(t.blocks));
  t.hashBytes.resize(HashTableStoredSize(t.names));
  EXPECT_TRUE(SaveBlockTableToBuffer(t.blocks, t.blockBytes.data(), t.blockBytes.size()));
  EXPECT_TRUE(SaveHashEntryTableToBuffer(t.names, t.hashBytes.data(), t.hashBytes.size()));
  // One byte too few must be refused rather than written past the end of the buffer.
  EXPECT_FALSE(SaveHashEntryTableToBuffer(t.names, t.hashBytes.data(), t.hashBytes.size() - 1));
  EXPECT_FALSE(SaveBlockTableToBuffer(t.blocks, t.blockBytes.data(), t.blockBytes.size() - 1));
  return t;
}

TEST(StoredTablesTest, SaveAndParseRoundTrip) {
  Tables t = SampleTables();
  // The first field of the stored table is its own total size, header included.
  EXPECT_EQ(Get32(t.blockBytes.data()), t.blockBytes.size());
  EXPECT_EQ(t.hashBytes.size(), 32u + 4 + 1);  // 4 slots of 2 index bits
  auto blocks = ParseBlockTable(t.blockBytes.data(), t.blockBytes.size(), 0);
  auto names = ParseHashEntryTable(t.hashBytes.data(), t.hashBytes.size(), 3);
  ASSERT_TRUE(blocks && names);
  for (uint32_t i = 0; i < 3; ++i) {
    FileEntry a, b;
    ASSERT_TRUE(blocks->GetEntry(i, &a));
    ASSERT_TRUE(t.blocks.GetEntry(i, &b));
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.flags, b.flags);
  }
  // The name went in as "dir\\b.txt"; other letter case and the other separator must still lead to
  // block 1.
  EXPECT_EQ(names->Lookup("DIR/B.TXT", *blocks), 1);
  EXPECT_EQ(names->Lookup("c.txt", *blocks), 2);
  // Same tag, other name-hash part: absent.
  blocks->SetNameHashPart(1, blocks->GetNameHashPart(1) ^ 1);
  EXPECT_EQ(names->Lookup("dir\\b.txt", *blocks), -1);
}

// Each case spoils one field of a fresh copy of valid bytes, so a table that is accepted points
// straight at the check that failed.
TEST(StoredTablesTest, EveryHostileFieldIsRefused) {
  const Tables t = SampleTables();
  using Patch = std::function<void(std::vector<uint8_t>&)>;
  auto set = [](size_t at, uint32_t v) { return Patch([=](std::vector<uint8_t>& b) { Put32(b.data() + at, v); }); };
  // The header takes 76 bytes and the two flag words 8 more, so a total of 80 is already too
  // small. 0x40000000 flag words of 4 bytes make 2^32, which is 0 in 32 bits: a size sum kept in
  // 32 bits would let that case through.
  const std::pair<const char*, Patch> blockCases[] = {
      {"total past the data", set(0, 100000)},
      {"total short of the parts", set(0, 80)},
      {"count larger", set(4, 4)},
      {"count huge", set(4, 0x7FFFFFFF)},
      {"bits per entry huge", set(12, 0xFFFFFFF0)},
      {"position offset not 0", set(16, 1)},
      {"field past the entry", set(24, 60)},
      {"width above 64", set(40, 65)},
      {"name-hash width past its entry", set(64, 60)},
      {"name-hash bytes past the capacity", set(68, 1000)},
      {"flag words more than blocks", set(72, 4)},
      {"flag words huge", set(72, 0x40000000)},
      {"cut to the header", Patch([](std::vector<uint8_t>& b) { b.resize(75); })},
  };
  for (const auto& [what, patch] : blockCases) {
    std::vector<uint8_t> b = t.blockBytes;
    patch(b);
    EXPECT_EQ(ParseBlockTable(b.data(), b.size(), 0x7FFFFFFF), nullptr) << what;
  }
  // For 3 blocks there are 3 x 100 / 75 = 4 slots, and four 2-bit indexes fill one byte, which is
  // why 5 slots and 2 index bytes are wrong. The 32 header bytes are followed by the tags in bytes
  // 32 to 35 and the indexes in byte 36; valid indexes are 0 to 2.
  const std::pair<const char*, Patch> hashCases[] = {
      {"total past the data", set(0, 1000)},
      {"count other than the blocks", set(4, 2)},
      {"slot count other than count x 100 / 75", set(8, 5)},
      {"slot count huge", set(8, 0xFFFFFFFF)},
      {"hash bits 8", set(12, 8)},
      {"hash bits 65", set(12, 65)},
      {"index bits above 32", set(16, 33)},
      {"index width past its entry", set(24, 3)},
      {"index bytes other than the slots need", set(28, 2)},
      {"block index past the blocks", Patch([](std::vector<uint8_t>& b) {
         b[32] = b[33] = b[34] = b[35] = 0x55;  // every slot used
         b[36] = 0xFF;                          // index 3 everywhere
       })},
      {"cut to the header", Patch([](std::vector<uint8_t>& b) { b.resize(31); })},
  };
  for (const auto& [what, patch] : hashCases) {
    std::vector<uint8_t> b = t.hashBytes;
    patch(b);
    EXPECT_EQ(ParseHashEntryTable(b.data(), b.size(), 3), nullptr) << what;
  }
  // A consistent table of zero-width entries whose count its size does not
  // pay for: refused before arrays are made for it.
  std::vector<uint8_t> empty(80, 0);
  // The header's 76 bytes and one flag word make 80. With all widths 0 the entries add no bytes,
  // so the total is as right for 50000000 entries as for 3, and comparing sizes cannot tell them
  // apart.
  Put32(empty.data(), 80);
  Put32(empty.data() + 4, 50000000);
  Put32(empty.data() + 72, 1);
  Put32(empty.data() + 76, KFILE_BLOCK_IN_USE);
  EXPECT_EQ(ParseBlockTable(empty.data(), empty.size(), 0x7FFFFFFF), nullptr);
  Put32(empty.data() + 4, 3);
  EXPECT_NE(ParseBlockTable(empty.data(), empty.size(), 0x7FFFFFFF), nullptr) << "a small count is fine";
  EXPECT_EQ(ParseBlockTable(nullptr, 100, 0), nullptr);
  EXPECT_EQ(ParseHashEntryTable(nullptr, 100, 3), nullptr);
}

// ---- archives

constexpr uint32_t kCompact = KFILE_OPEN_COMPACT;

// A header field of the archive at file offset 0, with the header MD5 made anew.
void PatchHeader64(std::vector<uint8_t>& b, size_t field, uint64_t value) {
  Put64(b.data() + field, value);
  // The digest covers bytes 0 to 191 and is stored right behind them, so the field must be written
  // first and must end before byte 192.
  Kobrinth::MD5::Digest(b.data() + 192, b.data(), 192);
}

// Written and ExpectReadable work from the same list and the same rule for content, 3000 + seed x
// 111 bytes made from the seed. Change the rule in both places, and in the test that builds a
// classic archive from the list.
class CompactOpenTest : public ArchiveTest {
 protected:
  // A format-3 archive written by the library: new-format tables included.
  std::string Written(const std::string& name, int32_t rawChunk = 0) {
    const std::string path = Path(name);
    Kobrinth::Vexpak::KFileArchiveParams params;
    params.newFormat = 1;
    params.rawChunkSize = rawChunk;
    HKARCHIVE h = 0;
    EXPECT_TRUE(KFileCreateNewArchive(path.c_str(), 0, 0, &h, &params));
    for (const auto& [n, seed] : files_)
      EXPECT_TRUE(Put(h, n, Content(3000 + seed * 111, seed), KFILE_BLOCK_COMPRESSED));
    // Closing comes before the return because the tests open the finished file again by its path.
    EXPECT_TRUE(KFileCloseArchive(h));
    return path;
  }
  void ExpectReadable(HKARCHIVE h) {
    for (const auto& [n, seed] : files_) {
      Blob got;
      // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
      // statement.
      ASSERT_TRUE(Read(h, n, &got)) << n;
      EXPECT_EQ(got, Content(3000 + seed * 111, seed)) << n;
    }
    // An absent name must fail as well; otherwise a lookup that matches too easily would go
    // unnoticed.
    Blob none;
    EXPECT_FALSE(Read(h, "missing.txt", &none));
  }
  // The folder is spelled "Data" once and "data" once, and the seeds differ, so content from the
  // wrong block shows up by length and by bytes.
  const std::vector<std::pair<std::string, uint32_t>> files_ = {
      {"a.txt", 1}, {"Data\\B.bin", 2}, {"data\\c.bin", 3}, {"deep\\er\\d.txt", 4}};
};

TEST_F(CompactOpenTest, WriterTablesAreReadInCompactMode) {
  for (int32_t raw : {0, 4096}) {
    SCOPED_TRACE(raw);
    const std::string path = Written("w" + std::to_string(raw) + ".vxp", raw);
    HKARCHIVE h = OpenPath(path, kCompact);
    ASSERT_NE(h, 0u);
    Archive* a = ArchiveOf(h);
    EXPECT_NE(a->header.hetTablePos, 0u);
    EXPECT_NE(a->header.betTablePos, 0u);
    ASSERT_TRUE(InitializeTables(a));
    EXPECT_TRUE(a->hashEntries.empty()) << "the classic hash table is not used";
    ASSERT_NE(a->hetTable, nullptr);
    ASSERT_NE(a->betTable, nullptr);
    EXPECT_EQ(a->betTable->count, a->header.blockCount);
    ExpectReadable(h);
    Blob other;
    EXPECT_TRUE(Read(h, "DATA/b.BIN", &other)) << "names are found without letter case, with either separator";
    // The names are there to be checked between AcquireListfile and ReleaseListfile, so both loops
    // over them stay inside this pair.
    ASSERT_TRUE(AcquireListfile(a));
    EXPECT_EQ(a->knownNames.names.size(), files_.size());
    for (const auto& [name, block] : a->knownNames.names) EXPECT_LT(block, a->header.blockCount) << name;
    ReleaseListfile(a);
    // The enumerator lists the names through the hash-entry table.
    Enumerator* e = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(h, "", KFILE_ENUM_FILES | KFILE_ENUM_RECURSIVE, &e));
    size_t listed = 0;
    char name[1024];
    while (KFileEnumeratorNext(e, name, sizeof name) == KFILE_ENUM_FILE) ++listed;
    KFileCloseEnumerator(e);
    EXPECT_EQ(listed, files_.size());
    // The plain open of the same archive uses its classic tables.
    HKARCHIVE plain = OpenPath(path);
    ASSERT_NE(plain, 0u);
    ASSERT_TRUE(InitializeTables(ArchiveOf(plain)));
    EXPECT_FALSE(ArchiveOf(plain)->hashEntries.empty());
    ExpectReadable(plain);
  }
}

// The plain open serves as the reference: its entries hold the attributes that each compact open
// must either keep or report as zeros.
TEST_F(CompactOpenTest, KeptAttributeArraysFollowTheOpenFlags) {
  const std::string path = Written("attr.vxp");
  HKARCHIVE plain = OpenPath(path);
  ASSERT_NE(plain, 0u);
  Archive* classic = ArchiveOf(plain);
  ASSERT_TRUE(InitializeTables(classic));
  struct Case {
    uint32_t flags;
    bool md5, crc;
  };
  const Case cases[] = {{kCompact, false, false},
                        {kCompact | KFILE_OPEN_KEEP_MD5, true, false},
                        {kCompact | KFILE_OPEN_KEEP_MD5 | KFILE_OPEN_KEEP_CRC, true, true}};
  bool anyMD5 = false;
  for (const Case& c : cases) {
    HKARCHIVE h = OpenPath(path, c.flags);
    ASSERT_NE(h, 0u);
    Archive* a = ArchiveOf(h);
    ASSERT_TRUE(InitializeTables(a));
    // The compact open leaves this array empty. GetBlockEntry hides the difference, so the loop
    // can read both archives in the same way.
    EXPECT_TRUE(a->fileEntries.empty());
    ASSERT_EQ(BlockCount(a), BlockCount(classic));
    const uint8_t zero[16] = {};
    for (uint32_t i = 0; i < BlockCount(a); ++i) {
      const FileEntry x = GetBlockEntry(a, i), y = GetBlockEntry(classic, i);
      EXPECT_EQ(x.position, y.position);
      EXPECT_EQ(x.compressedSize, y.compressedSize);
      EXPECT_EQ(x.fileSize, y.fileSize);
      EXPECT_EQ(x.flags, y.flags);
      EXPECT_EQ(memcmp(x.md5, c.md5 ? y.md5 : zero, 16), 0) << i;
      EXPECT_EQ(x.crc32, c.crc ? y.crc32 : 0u) << i;
      // Had the writer stored only zero digests, the comparisons above would pass without proving
      // anything. This remembers that at least one real digest was seen.
      anyMD5 = anyMD5 || memcmp(y.md5, zero, 16) != 0;
    }
    ExpectReadable(h);
    KFileCloseArchive(h);
    Forget(h);
  }
  EXPECT_TRUE(anyMD5) << "the writer stored MD5 attributes";
}

// Follows one archive through three states: classic tables converted in memory, new tables written
// by a save, and those tables replaced by a second save.
TEST_F(CompactOpenTest, ClassicArchivesAreConvertedAndSavedWithNewTables) {
  ToolkitArchive classic;
  classic.version = 3;
  for (const auto& [n, seed] : files_) {
    ToolkitFile f;
    f.name = n;
    f.data = Content(3000 + seed * 111, seed);
    classic.files.push_back(f);
  }
  const std::string path = Path("classic.vxp");
  WriteArchive(classic, path);
  {
    HKARCHIVE h = OpenPath(path, kCompact);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(InitializeTables(ArchiveOf(h)));
    // The header names no hash-entry table, yet one exists in memory, so it can only have been
    // made during the open or the initialization.
    EXPECT_EQ(ArchiveOf(h)->header.hetTablePos, 0u);
    EXPECT_NE(ArchiveOf(h)->hetTable, nullptr) << "built from the classic tables and the listfile";
    EXPECT_TRUE(ArchiveOf(h)->hashEntries.empty());
    ExpectReadable(h);
    // The file is closed here because the next step opens the same path to change it.
    KFileCloseArchive(h);
    Forget(h);
  }
  // A save writes the new-format tables; the compact open then reads them.
  HKARCHIVE w = 0;
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0x10, &w));
  ASSERT_TRUE(Put(w, "added.txt", Content(500, 9), 0));
  ASSERT_TRUE(KFileCloseArchive(w));
  // A second save writes them anew; the compact open reads the new ones.
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0x10, &w));
  ASSERT_TRUE(Put(w, "second.txt", Content(800, 10), KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(w));
  HKARCHIVE h = OpenPath(path, kCompact);
  ASSERT_NE(h, 0u);
  EXPECT_NE(ArchiveOf(h)->header.hetTablePos, 0u);
  ExpectReadable(h);
  Blob added;
  // This file was added by the first save, so finding it shows that the tables of the second save
  // kept the earlier names.
  ASSERT_TRUE(Read(h, "added.txt", &added));
  EXPECT_EQ(added, Content(500, 9));
  ASSERT_TRUE(Read(h, "second.txt", &added));
  EXPECT_EQ(added, Content(800, 10));
  EXPECT_TRUE(ArchiveOf(h)->fileEntries.empty());
}

TEST_F(CompactOpenTest, StreamedRegionsMustBeLocal) {
  const std::string path = Written("streamed.vxp");
  HKARCHIVE probe = OpenPath(path);
  ASSERT_NE(probe, 0u);
  // The table position comes from a plain open, as the storage query has to be set up before the
  // streamed open starts.
  const uint64_t het = ArchiveOf(probe)->header.hetTablePos;
  KFileCloseArchive(probe);
  Forget(probe);
  LocalUpTo partly(het + 4);  // the header, not the hash-entry region
  // The query is registered by address and must outlive its registration. It is replaced by the
  // next one and finally cleared while both objects still exist.
  RegisterStorageQuery(&partly);
  // A streamed open loads its tables while it may still ask for locality.
  EXPECT_EQ(OpenPath(path, kCompact | 0x20800), 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
  EXPECT_TRUE(HasReport("InitializeTables - not local"));
  LocalUpTo all(UINT64_MAX / 2);
  RegisterStorageQuery(&all);
  HKARCHIVE h = OpenPath(path, kCompact | 0x20800);
  ASSERT_NE(h, 0u);
  // InitializeTables is not called here: the table being present shows that the streamed open
  // loaded it.
  EXPECT_NE(ArchiveOf(h)->hetTable, nullptr);
  RegisterStorageQuery(nullptr);
}

TEST_F(CompactOpenTest, TablesThatContradictTheHeaderAreRefused) {
  const std::string path = Written("count.vxp");
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // One block more in the header than both kinds of table hold: the
  // new-format tables are refused, and so are the classic ones.
  Put32(b.data() + 28, Get32(b.data() + 28) + 1);
  Kobrinth::MD5::Digest(b.data() + 192, b.data(), 192);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  HKARCHIVE h = OpenPath(path, kCompact);
  // The open itself succeeds; the contradiction comes to light when the tables are loaded, and
  // neither new table may be left behind after that.
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(InitializeTables(ArchiveOf(h)));
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
  EXPECT_EQ(ArchiveOf(h)->betTable, nullptr);
  EXPECT_EQ(ArchiveOf(h)->hetTable, nullptr);
}

TEST_F(CompactOpenTest, HostileRegionsFallBackToTheClassicTables) {
  const std::string good = Written("good.vxp");
  HKARCHIVE probe = OpenPath(good);
  ASSERT_NE(probe, 0u);
  // The header is copied because the probe is closed before the patches use its positions.
  const ArchiveHeader h = ArchiveOf(probe)->header;
  KFileCloseArchive(probe);
  Forget(probe);
  std::ifstream in(good, std::ios::binary);
  // These bytes stay unchanged; each case patches its own copy, so damage does not add up from one
  // case to the next.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> patch;
  };
  // The first five cases damage the regions themselves, the last three the header fields that
  // locate them. Those three renew the header digest, so it still matches and the region's size or
  // position is what is wrong. An XOR always changes the byte, whatever it held.
  const Case cases[] = {
      {"hash signature", [&](auto& b) { b[h.hetTablePos] ^= 1; }},
      {"block signature", [&](auto& b) { b[h.betTablePos + 1] ^= 1; }},
      {"block data", [&](auto& b) { b[h.betTablePos + 20] ^= 0x40; }},
      {"hash data", [&](auto& b) { b[h.hetTablePos + 16] ^= 0x40; }},
      {"expanded size", [&](auto& b) { Put32(b.data() + h.hetTablePos + 8, 0x7FFFFFFF); }},
      {"hash region past the file", [&](auto& b) { PatchHeader64(b, 92, 1u << 30); }},
      {"block region size under its header", [&](auto& b) { PatchHeader64(b, 100, 4); }},
      {"block region position past the file", [&](auto& b) { PatchHeader64(b, 52, uint64_t(1) << 50); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = bytes;
    c.patch(b);
    const std::string path = Path("hostile.vxp");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    HKARCHIVE a = OpenPath(path, kCompact);
    ASSERT_NE(a, 0u);
    // Success is judged by content: each file must come back whole and the absent name must stay
    // absent, so a damaged region must neither stop the reading nor lead to a wrong block.
    ExpectReadable(a);
    // The next round overwrites the same path, so this handle is closed first.
    KFileCloseArchive(a);
    Forget(a);
  }
}

}  // namespace
