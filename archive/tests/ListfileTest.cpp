// The special files on the reading side: listfile splitting and the known
// names, the name iterator, "(attributes)" with its length rules, the
// signature registry and "(patch_metadata)".
#include "archive/Listfile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/ArchiveTables.h"
#include "archive/GlobalState.h"
#include "archive/tests/ArchiveTestSupport.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

Archive* Get(HKARCHIVE h) { return GetArchivePtr(h, false); }

// Copies the names into strings so that the tests compare text and not pointers.
std::vector<std::string> Names(const Listfile& l) { return std::vector<std::string>(l.names.begin(), l.names.end()); }

class ListfileTest : public ArchiveTest {};

// A name counts only once its line has ended. In "a\r\nb\nc" the trailing c has no terminator and
// is dropped. A lone "\r" ends a line too, and "\r\n" yields no empty name between its two
// characters.
TEST_F(ListfileTest, SplittingTakesOnlyTerminatedLines) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a\r\nb\nc", {"a", "b"}}, {"one\r\ntwo\r\n", {"one", "two"}}, {"x\ry\n", {"x", "y"}}, {"no end", {}}, {"", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Listfile l;
    SetListfileText(&l, c.text.data(), uint32_t(c.text.size()));
    EXPECT_EQ(Names(l), c.names);
  }
}

TEST_F(ListfileTest, CreatedNamesGoIntoTextBlocks) {
  Listfile l;
  const char* a = AddListfileName(&l, "dir\\a.txt");
  const char* b = AddListfileName(&l, "b.txt");
  ASSERT_NE(a, nullptr);
  // Checked after the second name was added: the pointer returned for the first one must stay
  // valid while the list grows.
  EXPECT_STREQ(a, "dir\\a.txt");
  EXPECT_STREQ(b, "b.txt");
  // Both short names fit into one text block, so the second call does not open another.
  EXPECT_EQ(l.blocks.size(), 1u);
  EXPECT_EQ(Names(l), (std::vector<std::string>{"dir\\a.txt", "b.txt"}));
}

TEST_F(ListfileTest, IteratorAddsTheMissingSpecialNames) {
  Listfile l;
  std::string text = "x\r\n(listfile)\r\ny\r\n";
  SetListfileText(&l, text.data(), uint32_t(text.size()));
  ListfileNameIterator it(&l);
  // Next returns true at the end, not while names remain, so the loop below runs as long as it is
  // false. "(listfile)" appears in the text and keeps its place there; the two special names that
  // the text lacks follow after its last line.
  std::vector<std::pair<std::string, bool>> seen;
  while (!it.Next()) seen.emplace_back(it.Current(), it.CurrentIsSpecial());
  std::vector<std::pair<std::string, bool>> expected = {
      {"x", false}, {"(listfile)", true}, {"y", false}, {"(signature)", true}, {"(attributes)", true}};
  EXPECT_EQ(seen, expected);
  // Restart goes back to before the first name, so Next has to be called once before Current is
  // valid again.
  it.Restart();
  EXPECT_FALSE(it.Next());
  EXPECT_STREQ(it.Current(), "x");
}

TEST_F(ListfileTest, KnownNamesAreSortedAndDuplicatesKept) {
  ToolkitArchive a;
  a.files = {File("b.txt", "b"), File("A.txt", "a")};
  a.customListfile = true;
  // "ghost.txt" has no entry in the archive and is dropped, while the second "b.txt" is kept. The
  // number beside each name is its block, which follows the order of a.files: b.txt is 0 and A.txt
  // is 1. "(listfile)" is not in the text but is added, with kHashEntryEmpty in place of a block.
  a.listfileText = "b.txt\r\nA.txt\r\nb.txt\r\nghost.txt\r\n";
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  Archive* arc = Get(h);
  ASSERT_TRUE(AcquireListfile(arc));
  std::vector<std::pair<std::string, uint32_t>> names;
  for (const auto& [n, block] : arc->knownNames.names) names.emplace_back(n, block);
  std::vector<std::pair<std::string, uint32_t>> expected = {
      {"(listfile)", kHashEntryEmpty}, {"A.txt", 1}, {"b.txt", 0}, {"b.txt", 0}};
  EXPECT_EQ(names, expected);
  // Complete means that each entry has a name; a listed name without an entry does not count
  // against it.
  EXPECT_TRUE(arc->knownNames.complete);
  ReleaseListfile(arc);
  // The names live only as long as someone holds the listfile: this release brings the count to 0
  // and empties them.
  EXPECT_TRUE(arc->knownNames.names.empty());
  EXPECT_EQ(arc->knownNames.listfileRefs, 0);
}

TEST_F(ListfileTest, MissingNameMakesTheListfileIncomplete) {
  ToolkitArchive a;
  a.files = {File("a.txt", "a"), File("hidden.txt", "h")};
  // The file is in the archive, but the listfile does not mention it, so its entry stays nameless.
  a.files[1].inListfile = false;
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(AcquireListfile(Get(h)));
  ReleaseListfile(Get(h));
  // An entry's place in the hash table comes from the hash of its name, so a table with a nameless
  // entry cannot be laid out for a new size and the resize is refused.
  EXPECT_FALSE(ResizeHashTable(Get(h), 64));
}

TEST_F(ListfileTest, ArchiveWithoutListfileKnowsOnlyItsSpecialNames) {
  ToolkitArchive a;
  a.files = {File("a.txt", "a")};
  a.writeListfile = false;
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(AcquireListfile(Get(h)));  // a.txt has no name
  EXPECT_TRUE(Get(h)->knownNames.names.empty());
  ReleaseListfile(Get(h));
}

TEST_F(ListfileTest, AttributesFillTheEntries) {
  ToolkitArchive a;
  a.attributeFlags = 1 | 2 | 4 | 8;
  for (int i = 0; i < 3; ++i) {
    // Each file gets different values, so an entry filled from its neighbour's slot would show:
    // block 1 must have CRC 0x1001, time 78 and first MD5 byte 0xA1.
    ToolkitFile f = File("f" + std::to_string(i), "x");
    f.crc32 = 0x1000u + uint32_t(i);
    f.fileTime = 77 + uint64_t(i);
    f.md5[0] = uint8_t(0xA0 + i);
    f.delta = i == 1;
    a.files.push_back(f);
  }
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  ASSERT_GE(FindHashEntry(Get(h), "f1", true), 0);
  FileEntry e = GetBlockEntry(Get(h), 1);
  EXPECT_EQ(e.crc32, 0x1001u);
  EXPECT_EQ(e.fileTime, 78u);
  EXPECT_EQ(e.md5[0], 0xA1);
  EXPECT_EQ(e.deltaFlag, 1);
  EXPECT_EQ(GetBlockEntry(Get(h), 0).deltaFlag, 0);
  // One file with a delta is enough for the archive as a whole to report patch bits.
  EXPECT_TRUE(KFileHasPatchBits(h));
}

// 9 blocks: 7 files, the listfile and "(attributes)" itself.
std::vector<uint8_t> AttributesFor9(uint32_t flags, size_t deltaBytes, size_t extra = 0) {
  // 8 bytes of header and 9 CRCs of 4 bytes make 44 bytes; the delta bits and any surplus come
  // after them.
  std::vector<uint8_t> bytes(8 + 36 + deltaBytes + extra, 0);
  bytes[0] = 100;
  // The flags are stored with the low byte first, so 0x101 becomes 1 in byte 4 and 1 in byte 5.
  bytes[4] = uint8_t(flags);
  bytes[5] = uint8_t(flags >> 8);
  for (int i = 0; i < 9; ++i) bytes[8 + 4 * i] = uint8_t(i + 1);  // CRC of block i
  // The delta bits count from the top of the byte: 0x80 would be block 0, 0x40 is block 1.
  if (bytes.size() > 8 + 36) bytes[8 + 36] = 0x40;                // block 1 has a delta
  return bytes;
}

TEST_F(ListfileTest, AttributesLengthRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
    bool accepted;
  } cases[] = {
      {"bit block of (n + 6) / 8 bytes", AttributesFor9(1 | 8, 1), true},
      {"bit block of 4n bytes", AttributesFor9(1 | 8, 36), true},
      {"too short", AttributesFor9(1 | 8, 0), false},
      {"longer without unknown flags", AttributesFor9(1 | 8, 1, 3), false},
      {"longer with an unknown flag", AttributesFor9(1 | 0x100, 0, 4), true},
      {"7 bytes", std::vector<uint8_t>(7, 0), false},
      {"more than 512 per block", std::vector<uint8_t>(9 * 512 + 9, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolkitArchive a;
    for (int i = 0; i < 7; ++i) a.files.push_back(File("f" + std::to_string(i), "x"));
    a.customAttributes = true;
    a.attributesContent = c.content;
    HKARCHIVE h = Open(a);
    ASSERT_NE(h, 0u);
    ASSERT_GE(FindHashEntry(Get(h), "f0", true), 0);  // a bad "(attributes)" never fails the load
    EXPECT_EQ(LoadAttributes(Get(h), false), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(GetBlockEntry(Get(h), 3).crc32, 4u);
      // The row with the unknown flag also holds 0x40 behind its CRCs, but without flag 8 that
      // byte must not be taken for delta bits.
      EXPECT_EQ(GetBlockEntry(Get(h), 1).deltaFlag, (c.content[4] & 8) ? 1 : 0);
    }
    KFileCloseArchive(h);
    Forget(h);
  }
}

TEST_F(ListfileTest, AttributesCanBeSwitchedOff) {
  ToolkitArchive a;
  a.attributeFlags = 1;
  ToolkitFile f = File("a.txt", "x");
  f.crc32 = 99;
  a.files = {f};
  // Switched off before the archive is opened, so that its CRC of 99 is never taken into the entry
  // and reads as 0.
  ASSERT_TRUE(KFileSetAttributesEnabled(false));
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  ASSERT_GE(FindHashEntry(Get(h), "a.txt", true), 0);
  EXPECT_EQ(GetBlockEntry(Get(h), 0).crc32, 0u);
  // The switch is not tied to this archive; left off, it would carry over into later tests.
  KFileSetAttributesEnabled(true);
}

TEST_F(ListfileTest, SignatureRegistryIgnoresLetterCase) {
  SignatureRegistry r;
  uint8_t md5[16] = {1, 2, 3};
  ASSERT_TRUE(r.Set("Dir\\File.TXT", md5));
  uint8_t out[16] = {};
  ASSERT_TRUE(r.Get("dir\\file.txt", out));
  EXPECT_EQ(memcmp(out, md5, 16), 0);
  // Set, Get and Remove are each given a different spelling, so all three have to fold the case in
  // the same way.
  r.Remove("DIR\\FILE.txt");
  EXPECT_FALSE(r.Get("dir\\file.txt", out));
}

TEST_F(ListfileTest, PatchMetadataIsReadOnceWithATerminator) {
  ToolkitArchive a;
  a.files = {File("(patch_metadata)", "base=1.2")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  char buffer[64];
  ASSERT_TRUE(KFileGetPatchMetadata(h, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "base=1.2");
  // Room for 4 characters and the terminator: the text is cut to "base" and the call still
  // succeeds.
  char small[5];
  ASSERT_TRUE(KFileGetPatchMetadata(h, small, sizeof small));
  EXPECT_STREQ(small, "base");

  ToolkitArchive none;
  none.files = {File("x", "y")};
  // Goes into a file of its own, since the first archive is still open.
  HKARCHIVE without = Open(BuildArchive(none), 0, "none.vxp");
  EXPECT_FALSE(KFileGetPatchMetadata(without, buffer, sizeof buffer));
}

TEST_F(ListfileTest, CompressedOnePieceFilesAreRead) {
  ToolkitArchive a;
  ToolkitFile f = File("big.txt", std::string(5000, 'k'));
  f.compressOnePiece = true;
  a.files = {f};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> content;
  ASSERT_TRUE(LoadStoredFile(Get(h), "big.txt", 1 << 20, &content, nullptr));
  EXPECT_EQ(content.size(), 5000u);
  EXPECT_EQ(content[4999], 'k');
  // The bound applies to the unpacked size: 5000 equal bytes are stored in far less than 4999, and
  // the file is still refused.
  EXPECT_FALSE(LoadStoredFile(Get(h), "big.txt", 4999, &content, nullptr));  // above the caller's bound
}

}  // namespace
