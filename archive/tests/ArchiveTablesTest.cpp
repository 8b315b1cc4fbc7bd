// The classic tables: lookup with locale and platform fall-back, plain and
// compressed tables, the extended block table, hostile tables, the MD5 check
// of format 3, growth of the hash table, and retrying a failed load.
#include "archive/ArchiveTables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "archive/ArchiveHooks.h"
#include "archive/GlobalState.h"
#include "archive/HashString.h"
#include "archive/Listfile.h"
#include "archive/tests/ArchiveTestSupport.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

Archive* Get(HKARCHIVE h) { return GetArchivePtr(h, false); }

// Entries under test are given different sizes, so the size that comes back shows which entry the
// lookup picked. A negative slot becomes -1 here, whether the name is absent or the tables failed
// to load; tests that care about the difference check the last error as well.
class TablesTest : public ArchiveTest {
 protected:
  // The file size of the entry the lookup finds, or -1.
  int64_t FoundSize(HKARCHIVE h, const char* name, bool fallback) {
    // The result is a slot of the hash table, not a block index. The slot's blockIndex leads on to
    // the block entry that holds the size.
    int32_t i = FindHashEntry(Get(h), name, fallback);
    if (i < 0) return -1;
    return int64_t(GetBlockEntry(Get(h), Get(h)->hashEntries[size_t(i)].blockIndex).fileSize);
  }
};

// Every file made here has the same name, so all of them start probing at the same slot. Only the
// one of size 1, the first entry of a case, goes into the listfile, which keeps the name from
// being listed more than once.
ToolkitFile Localized(uint16_t locale, uint8_t platform, size_t size) {
  ToolkitFile f;
  f.name = "n.txt";
  f.data.assign(size, 'x');
  f.locale = locale;
  f.platform = platform;
  f.inListfile = size == 1;
  return f;
}

TEST_F(TablesTest, LookupPrefersTheExactLocaleAndFallsBackToNeutralOnes) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> entries;  // in probe order; entry k has size k + 1
    int64_t withFallback, without;
  } cases[] = {
      {"exact after neutral", {{0, 0}, {0x409, 1}}, 2, 2},
      {"exact before neutral", {{0x409, 1}, {0, 0}}, 1, 1},
      {"neutral only", {{0, 0}}, 1, -1},
      {"half matches: the last in probe order", {{0, 1}, {0x409, 0}, {0, 0}}, 3, -1},
      {"another locale never", {{0x407, 1}}, -1, -1},
      {"another platform never", {{0x409, 2}, {0x407, 0}}, -1, -1},
  };
  // The toolkit puts each file into the first free slot from the common start, and the listfile
  // goes in after them, so the order of the entries in a case is their probe order. In the
  // half-match case neither {0, 1} nor {0x409, 0} equals the wanted {0x409, 1}; with fall-back the
  // third entry wins, hence size 3, and without it the result is -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolkitArchive a;
    for (size_t k = 0; k < c.entries.size(); ++k)
      a.files.push_back(Localized(c.entries[k].first, c.entries[k].second, k + 1));
    HKARCHIVE h = Open(a);
    ASSERT_NE(h, 0u);
    KFileSetArchiveLocale(h, 0x409);
    KFileSetArchivePlatform(h, 1);
    EXPECT_EQ(KFileGetArchiveLocale(h), 0x409);
    EXPECT_EQ(FoundSize(h, "n.txt", true), c.withFallback);
    EXPECT_EQ(FoundSize(h, "n.txt", false), c.without);
    KFileCloseArchive(h);
    // The handle is closed already, so it must leave the list, or TearDown would close it a second
    // time.
    Forget(h);
  }
}

TEST_F(TablesTest, ProbeSequenceRules) {
  ToolkitArchive a;
  a.hashCount = 4;
  // Three files and the listfile fill all 4 slots. With no empty slot to stop at, the search for a
  // missing name can end only by counting its steps.
  a.files = {File("a", "1"), File("b", "22"), File("c", "333")};  // with the listfile: a full table
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  for (const char* n : {"a", "b", "c", "(listfile)"}) EXPECT_GE(FindHashEntry(Get(h), n, true), 0) << n;
  EXPECT_EQ(FindHashEntry(Get(h), "missing", true), -1);  // one full turn, then done

  // A deleted slot inside the sequence does not end the search; an empty one does.
  Archive* arc = Get(h);
  uint32_t mask = 3, start = HashString("c", HASH_TYPE_TABLE_OFFSET) & mask;
  int32_t at = FindHashEntry(arc, "c", true);
  // The slot before the match lies in the probe sequence only when the name was pushed away from
  // its start slot; otherwise there is nothing to test here.
  if (uint32_t(at) != start) {
    // Adding the mask steps back by one slot with wrap-around: from slot 0 it gives (0 + 3) & 3 =
    // 3.
    uint32_t before = (uint32_t(at) + mask) & mask;
    HashTableEntry saved = arc->hashEntries[before];
    arc->hashEntries[before].blockIndex = kHashEntryDeleted;
    EXPECT_EQ(FindHashEntry(arc, "c", true), at);
    arc->hashEntries[before].blockIndex = kHashEntryEmpty;
    // When the slot before is the start slot itself, the same situation is covered by the last
    // check of this test.
    if (before != start) {
      EXPECT_EQ(FindHashEntry(arc, "c", true), -1);
    }
    // Put back so that the last check depends on the start slot alone.
    arc->hashEntries[before] = saved;
  }
  arc->hashEntries[start].blockIndex = kHashEntryEmpty;  // an empty start slot: absent at once
  EXPECT_EQ(FindHashEntry(arc, "c", true), -1);
}

TEST_F(TablesTest, PlainAndCompressedTablesLoad) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    ToolkitArchive a;
    // 4096 slots of 16 bytes make 65536 bytes, nearly all of them 0xFF filler, so the compressed
    // form has to come out smaller.
    a.hashCount = 4096;
    a.compressHashTable = compressed;
    a.compressBlockTable = compressed;
    // File i holds i bytes, so a found size of 17 proves that the entry of file17 was reached.
    // File 0 is empty and covers that case too.
    for (int i = 0; i < 40; ++i) a.files.push_back(File("dir\\file" + std::to_string(i), std::string(size_t(i), 'q')));
    Image image = BuildArchive(a);
    if (compressed) {
      EXPECT_LT(image.layout.hashTableStored, 4096u * 16);
    }
    // With 0x800 the open loads the tables itself and fails if they are bad; without it they wait
    // for the first lookup.
    HKARCHIVE h = Open(image, 0x800);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Get(h)->params.hashTableCompressed, compressed ? 1 : 0);
    EXPECT_EQ(FoundSize(h, "dir\\file17", true), 17);
    EXPECT_EQ(FoundSize(h, "DIR/FILE39", true), 39);  // the name hash ignores case and separators
    EXPECT_TRUE(KFileVerifyArchive(h));
    KFileCloseArchive(h);
    Forget(h);
  }
}

TEST_F(TablesTest, ExtendedTableCarriesPositionBitsAbove4GiB) {
  ToolkitArchive a;
  a.files.push_back(File("near.txt", "near"));
  ToolkitFile far = File("far.txt", "far away");
  // The low 32 bits of this position are just 4096 and fit the block table; the remaining 1 has to
  // come from the extended table. A reader that ignored that table would look at 4096.
  far.position = int64_t((uint64_t(1) << 32) + 4096);
  a.files.push_back(far);
  Image image = BuildArchive(a);
  ASSERT_NE(image.layout.extTablePos, 0u);
  try {
    // The image is more than 4 GiB long but holds very little data, so it can be written only
    // where the file system leaves the gap as a hole.
    WriteImage(image, Path("sparse.vxp"));
  } catch (const std::exception&) {
    GTEST_SKIP() << "no sparse files here";
  }
  HKARCHIVE h = OpenPath(Path("sparse.vxp"));
  ASSERT_NE(h, 0u);
  int64_t position = GetFilePosition(Get(h), "far.txt");
  EXPECT_EQ(uint64_t(position), (uint64_t(1) << 32) + 4096);
  EXPECT_LT(GetFilePosition(Get(h), "near.txt"), int64_t(1) << 32);
  std::vector<uint8_t> content;
  ASSERT_TRUE(LoadStoredFile(Get(h), "far.txt", 1 << 20, &content, nullptr));
  EXPECT_EQ(std::string(content.begin(), content.end()), "far away");
  EXPECT_EQ(GetFilePosition(Get(h), "nothing"), kPositionNotFound);
}

TEST_F(TablesTest, BadBlockIndicesFailTheLoadCleanly) {
  struct Case {
    const char* what;
    uint32_t index;  // 0: the block count itself
  } cases[] = {{"past the block table", 0}, {"the deleted marker", kHashEntryDeleted}, {"far past", 0x7FFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolkitArchive a;
    a.files.push_back(File("a.txt", "alpha"));
    // The change is made to the plain tables, before the toolkit scrambles them, so the reader
    // decodes them correctly and meets just the one bad index.
    a.tamperTables = [&](std::vector<uint8_t>& hash, std::vector<uint8_t>& block) {
      // An entry takes 16 bytes with its block index at offset 12. Index 0 belongs to a.txt, the
      // first block. With a.txt and the listfile there are 2 blocks, so the first case stores 2,
      // the lowest index out of range.
      for (size_t o = 0; o < hash.size(); o += 16)
        if (Get32(hash, o + 12) == 0) Set32(hash, o + 12, c.index ? c.index : uint32_t(block.size() / 16));
    };
    HKARCHIVE h = Open(a);
    ASSERT_NE(h, 0u);
    // Cleared so that the code checked below must come from this lookup.
    KFileSetLastError(0);
    EXPECT_EQ(FindHashEntry(Get(h), "a.txt", true), -1);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
    EXPECT_TRUE(HasReport("InitializeTables - KFILE_ERROR_INIT_TABLE"));
    EXPECT_FALSE(KFileVerifyArchive(h));
    EXPECT_EQ(Open(a, 0x800), 0u);
    EXPECT_TRUE(HasReport("OpenArchive - INIT TABLE ERROR"));
    // The next case writes the same path again, so both the handles and the list are emptied here
    // instead of in TearDown.
    for (HKARCHIVE o : open_) KFileCloseArchive(o);
    open_.clear();
  }
}

TEST_F(TablesTest, HostileSizesAreRefusedBeforeAllocating) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
  } cases[] = {
      {"hash count of 2^28 with a short table", [](Image& i) { i.PatchHeader32(24, 1u << 28); }},
      {"hash count not a power of two", [](Image& i) { i.PatchHeader32(24, 15); }},
      {"tables cut off by the end of the file", [](Image& i) { i.Truncate(i.size - 20); }},
      {"block count larger than the block table", [](Image& i) { i.PatchHeader32(28, 5000); }},
  };
  // A count of 2^28 entries times 16 bytes is 2^32, which wraps to 0 in 32-bit arithmetic, so a
  // size check done in 32 bits would let it pass. The 5000 blocks would need 80000 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolkitArchive a;
    a.files.push_back(File("a.txt", "alpha"));
    Image image = BuildArchive(a);
    c.damage(image);
    HKARCHIVE h = Open(image, 0);
    // Damage may be refused at the open or at the first lookup. Both are accepted, but each has
    // its own error code.
    if (!h) {
      EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);  // refused by the header checks
      continue;
    }
    EXPECT_EQ(FindHashEntry(Get(h), "a.txt", true), -1);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
    // A failed load must leave no half-filled table behind, and the flag stays 0 so that later
    // calls do not take the tables as loaded.
    EXPECT_EQ(Get(h)->tablesLoaded.load(), 0);
    EXPECT_TRUE(Get(h)->hashEntries.empty());
  }
}

TEST_F(TablesTest, FailedLoadIsRetriedByTheNextCall) {
  ToolkitArchive a;
  a.files.push_back(File("a.txt", "alpha"));
  Image image = BuildArchive(a);
  HKARCHIVE h = Open(image);
  ASSERT_NE(h, 0u);
  // Damage the hash table on disk before the first lookup loads it.
  int fd = ::open(Path("a.vxp").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> junk(image.layout.hashTableStored, 0x5A);
  // Table positions count from the archive base, so the base is added to get a file offset. The
  // write goes into the existing file without truncating it, so the handle that is already open
  // sees the new bytes.
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t(image.layout.base + image.layout.hashTablePos)),
            ssize_t(junk.size()));
  EXPECT_EQ(FindHashEntry(Get(h), "a.txt", true), -1);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INIT_TABLE);
  EXPECT_EQ(Get(h)->tablesLoaded.load(), 0);
  // Once the bytes are good again the next call loads the tables.
  std::vector<uint8_t> flat = image.Flat();
  // Only the damaged range is restored, from the image that was never changed in memory.
  ASSERT_EQ(::pwrite(fd, flat.data() + image.layout.base + image.layout.hashTablePos, junk.size(),
                     off_t(image.layout.base + image.layout.hashTablePos)),
            ssize_t(junk.size()));
  ::close(fd);
  EXPECT_GE(FindHashEntry(Get(h), "a.txt", true), 0);
  EXPECT_EQ(Get(h)->tablesLoaded.load(), 1);
}

TEST_F(TablesTest, Format3TableMD5sAreCheckedOnlyWithARawChunkSize) {
  for (uint32_t rawChunk : {0u, 16384u}) {
    SCOPED_TRACE(rawChunk);
    ToolkitArchive a;
    a.version = 3;
    a.rawChunkSize = rawChunk;
    a.files.push_back(File("a.txt", "alpha"));
    Image image = BuildArchive(a);
    image.PatchHeader32(128, 0xDEADBEEF);  // the hash table's MD5
    // The header's own MD5 covers its first 192 bytes, which include the patched offset 128.
    // Without a fresh one the header would be wrong as well, and the test would no longer single
    // out the table check.
    image.RefreshHeaderMD5();
    HKARCHIVE h = Open(image);
    ASSERT_NE(h, 0u);
    // With a raw chunk size of 0 the wrong MD5 goes unnoticed and the name is found; with 16384
    // the load fails.
    EXPECT_EQ(FindHashEntry(Get(h), "a.txt", true) >= 0, rawChunk == 0);
  }
}

TEST_F(TablesTest, RegionThatMatchesAfterRepairLoads) {
  ToolkitArchive a;
  a.version = 3;
  a.rawChunkSize = 16384;
  a.files.push_back(File("a.txt", "alpha"));
  Image good = BuildArchive(a);
  // The hook below captures nothing, so the good bytes, the base and the call count reach it
  // through statics. They are assigned separately from their declarations so that a repeated run
  // starts afresh.
  static std::vector<uint8_t> s_flat;
  s_flat = good.Flat();
  static uint64_t s_base;
  s_base = good.layout.base;
  Image bad = good;
  std::vector<uint8_t> junk(good.layout.blockTableStored, 1);
  bad.Patch(good.layout.base + good.layout.blockTablePos, junk.data(), junk.size());
  // The hooks are shared by the whole process, so the old set is kept and put back at the end.
  ArchiveHooks saved = GetArchiveHooks();
  static int s_calls;
  s_calls = 0;
  GetArchiveHooks().repairTableRegion = [](Archive*, uint8_t* buffer, uint64_t position, uint32_t size,
                                           const uint8_t*) {
    ++s_calls;
    memcpy(buffer, s_flat.data() + s_base + position, size);
    return true;
  };
  HKARCHIVE h = Open(bad, 0x800);
  // An ASSERT would leave the function on failure and skip the restoring of the hooks, so these
  // checks use EXPECT.
  EXPECT_NE(h, 0u);
  // Only the block table was damaged. A second call would mean that an intact region was sent to
  // repair, or that the repaired one was not accepted.
  EXPECT_EQ(s_calls, 1);
  GetArchiveHooks() = saved;
}

TEST_F(TablesTest, GrowingNeedsEveryNameInTheListfile) {
  ToolkitArchive a;
  a.files = {File("a.txt", "1"), File("b.txt", "22")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  // The hash table stores two name hashes but not the one that selects the start slot. Moving an
  // entry to a larger table therefore needs the name itself, and the listfile supplies it.
  ASSERT_TRUE(ResizeHashTable(Get(h), 64));
  EXPECT_EQ(Get(h)->hashEntries.size(), 64u);
  EXPECT_EQ(FoundSize(h, "b.txt", true), 2);
  // The names taken for the growth must be released again when it is done.
  EXPECT_EQ(Get(h)->knownNames.listfileRefs, 0);

  a.files[1].inListfile = false;
  // A second file name keeps the first archive, still open, from being overwritten.
  HKARCHIVE incomplete = Open(BuildArchive(a), 0, "b.vxp");
  ASSERT_NE(incomplete, 0u);
  ASSERT_GE(FindHashEntry(Get(incomplete), "a.txt", true), 0);
  EXPECT_FALSE(ResizeHashTable(Get(incomplete), 64));
  // A refused growth must leave the old table untouched, so the unlisted file is still found.
  EXPECT_EQ(Get(incomplete)->hashEntries.size(), 16u);
  EXPECT_EQ(FoundSize(incomplete, "b.txt", true), 2);
}

TEST_F(TablesTest, InsertionFillsTheProbeSequenceAndGrows) {
  ToolkitArchive a;
  // The file and the listfile take both slots, so the next insertion cannot succeed without
  // growth.
  a.hashCount = 2;
  a.files = {File("a.txt", "1")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  Archive* arc = Get(h);
  ASSERT_GE(FindHashEntry(arc, "a.txt", true), 0);
  ASSERT_TRUE(AcquireListfile(arc));  // growth finds the names through the known names
  FileEntry e;
  e.flags = KFILE_BLOCK_IN_USE;
  e.fileSize = 7;
  uint32_t block = 0;
  ASSERT_TRUE(InsertHashEntry(arc, "new.txt", e, &block));  // the table is full: it grows to 65536
  EXPECT_EQ(arc->hashEntries.size(), 65536u);
  // Blocks 0 and 1 are a.txt and the listfile, so the new entry is appended as block 2.
  EXPECT_EQ(block, 2u);
  EXPECT_EQ(FoundSize(h, "new.txt", true), 7);
  EXPECT_EQ(FoundSize(h, "a.txt", true), 1);
  ReleaseListfile(arc);
}

TEST_F(TablesTest, ResetLeavesAnEmptyLoadedArchiveAndTheMD5IndexIsBuiltOnce) {
  ToolkitArchive a;
  a.attributeFlags = 4;
  ToolkitFile f = File("a.txt", "1");
  f.md5[0] = 0xAB;
  a.files = {f, File("b.txt", "2")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  BuildMD5BlockMap(Get(h));
  EXPECT_TRUE(Get(h)->md5IndexBuilt);
  // The key is the 16 raw digest bytes as a string, zeros included, so its length has to be given
  // explicitly.
  EXPECT_EQ(Get(h)->md5Index.count(std::string("\xAB") + std::string(15, '\0')), 1u);
  ResetTables(Get(h), 8);
  EXPECT_EQ(Get(h)->hashEntries.size(), 8u);
  EXPECT_TRUE(Get(h)->fileEntries.empty());
  EXPECT_TRUE(Get(h)->md5Index.empty());
  // The file on disk still has a.txt. Not finding it shows that the reset tables count as loaded
  // and are not read again.
  EXPECT_EQ(FindHashEntry(Get(h), "a.txt", true), -1);
}

TEST_F(TablesTest, FindOpenArchiveByPath) {
  ToolkitArchive a;
  a.files = {File("a.txt", "1")};
  HKARCHIVE h = Open(a);
  ASSERT_NE(h, 0u);
  std::string upper = Path("A.VXP");
  EXPECT_EQ(KFileFindOpenArchive(Path("a.vxp").c_str()), h);
  EXPECT_EQ(KFileFindOpenArchive(Path("a.vxp").c_str(), "sub"), 0u);
  EXPECT_EQ(KFileFindOpenArchive(Path("other.vxp").c_str()), 0u);
}

}  // namespace
