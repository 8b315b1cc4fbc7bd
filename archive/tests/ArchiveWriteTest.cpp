// Writer to reader round trips: compression lists, raw chunks, one-piece,
// multi-sector, empty files, one-byte writes, hash-table sizes, removal and
// holes, attributes, user data.

#include <unistd.h>
#include <zlib.h>

#include "archive/ArchiveWrite.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/FileEntry.h"
#include "archive/FreeSpace.h"
#include "archive/WriteCacheBackup.h"
#include "archive/WriteHandler.h"
#include "archive/BaseLayers.h"
#include "archive/tests/WriteTestSupport.h"
#include "core/MD5.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

// Writes archives through the public calls, closes them, reopens them and compares what comes back
// with the bytes put in. Content makes its bytes from a size and a seed, so a test can regenerate
// the expected data instead of keeping it. Closing comes before reopening throughout the round
// trips, because the tables have to be on disk before a reader can find the files. Some tests also
// look inside the open Archive, at its entries, free ranges and next write position, to check the
// bookkeeping that a round trip alone would not show.
class ArchiveWriteTest : public ArchiveTest {};

TEST_F(ArchiveWriteTest, SmallRoundTrip) {
  const std::string path = Path("w.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_NE(a, 0u);
  const Blob one = Content(10000, 1), two = Content(100, 2);
  ASSERT_TRUE(Put(a, "dir/one.bin", one, KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(Put(a, "two.bin", two, 0));
  ASSERT_TRUE(KFileCloseArchive(a));
  // A nonzero result from access means the backup file is absent: a successful close must not
  // leave it beside the archive.
  EXPECT_NE(access(GetWriteCacheBackupPath(path.c_str()).c_str(), F_OK), 0);
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  Blob got;
  // Stored with a forward slash and looked up with a backslash, so both spellings must lead to the
  // same entry.
  ASSERT_TRUE(Read(r, "dir\\one.bin", &got));
  EXPECT_EQ(got, one);
  ASSERT_TRUE(Read(r, "two.bin", &got));
  EXPECT_EQ(got, two);
}

// One row of the round-trip table. The size also serves as the content seed, and a piece above 0
// splits the data into several writes of that many bytes, so that sector and chunk boundaries fall
// inside or between writes.
struct RoundTripCase {
  const char* label;
  std::vector<uint16_t> compression;  // empty: the archive's default
  int32_t rawChunk;
  uint32_t flags;
  size_t size;
  size_t piece;  // 0: one write
};

class RoundTrip : public ArchiveTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, WriterToReader) {
  const RoundTripCase& c = GetParam();
  const std::string path = Path("rt.vxp");
  HKARCHIVE a = CreateArchive(path, 4096, c.rawChunk);
  ASSERT_NE(a, 0u);
  if (!c.compression.empty()) KFileSetArchiveCompression(a, uint32_t(c.compression.size()), c.compression.data());
  const Blob data = Content(c.size, uint32_t(c.size));
  const Blob other = Content(3000, 7);
  ASSERT_TRUE(Put(a, "data\\file.bin", data, c.flags, c.piece));
  // A second file behind the first shows that the first one's stored length was recorded well
  // enough for its neighbour not to overlap it.
  ASSERT_TRUE(Put(a, "after.bin", other, KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  Blob got;
  ASSERT_TRUE(Read(r, "data/file.bin", &got));
  EXPECT_EQ(got, data);
  ASSERT_TRUE(Read(r, "after.bin", &got));
  EXPECT_EQ(got, other);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(r, "data\\file.bin", 0, &h), 1);
  EXPECT_EQ(KFileGetFileSize(h), c.size);
  // An empty file must report 0, which is also the CRC-32 of no bytes.
  EXPECT_EQ(KFileGetFileCRC(h), c.size ? uint32_t(crc32(0, data.data(), uInt(data.size()))) : 0u);
  const uint32_t stored = KFileGetFileFlags(h);
  if (c.flags & KFILE_BLOCK_COMPRESSED) {
    // Compressed data that fits in one 4096-byte sector becomes one piece even when the caller did
    // not ask for it. Sizes 0, 1 and 4096 therefore expect the flag, while 8192 expects it only if
    // it was requested.
    const bool onePiece = c.size <= 4096 || (c.flags & KFILE_BLOCK_ONE_PIECE);
    EXPECT_EQ((stored & KFILE_BLOCK_ONE_PIECE) != 0, onePiece);  // an empty file too
  }
  KFileCloseFile(h);
}

// Each list is handed to the archive as it stands; kTwoSteps is the one with two entries, which is
// why its case also writes in pieces.
const std::vector<uint16_t> kZlib{0x0002}, kBzip2{0x0010}, kLzma{0x0012}, kSparse{0x0020}, kSparseZlib{0x0022},
    kSparseBzip2{0x0030}, kTwoSteps{0x0102, 0x0012}, kFast{0x0202};
constexpr uint32_t kC = KFILE_BLOCK_COMPRESSED;

// The sizes aim at sector edges. 3 * 4096 + 5 is 12293 bytes, three full sectors and a 5-byte
// tail; 4096 and 8192 end exactly on an edge. Odd pieces make writes straddle sectors: 5 * 4096 +
// 17 is 20497 bytes, written as 26 pieces of 777 and a last one of 295. The labels become gtest
// names, so each must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(
        RoundTripCase{"zlib", kZlib, 0, kC, 3 * 4096 + 5, 0}, RoundTripCase{"bzip2", kBzip2, 0, kC, 3 * 4096 + 5, 0},
        RoundTripCase{"lzma", kLzma, 0, kC, 3 * 4096 + 5, 0}, RoundTripCase{"sparse", kSparse, 0, kC, 3 * 4096 + 5, 0},
        RoundTripCase{"sparse_zlib", kSparseZlib, 0, kC, 3 * 4096 + 5, 0},
        RoundTripCase{"sparse_bzip2", kSparseBzip2, 0, kC, 3 * 4096 + 5, 0},
        RoundTripCase{"two_steps", kTwoSteps, 0, kC, 3 * 4096 + 5, 1000},
        RoundTripCase{"zlib_fast", kFast, 0, kC, 2 * 4096, 4096}, RoundTripCase{"empty_compressed", {}, 0, kC, 0, 0},
        RoundTripCase{"empty_stored", {}, 0, 0, 0, 0}, RoundTripCase{"one_byte_file", {}, 0, kC, 1, 0},
        RoundTripCase{"one_sector", {}, 0, kC, 4096, 0}, RoundTripCase{"two_sectors", {}, 0, kC, 8192, 0},
        RoundTripCase{"one_byte_writes", {}, 0, kC, 4096 + 100, 1},
        RoundTripCase{"odd_pieces", {}, 0, kC, 5 * 4096 + 17, 777},
        RoundTripCase{"one_piece", {}, 0, kC | KFILE_BLOCK_ONE_PIECE, 20000, 3000},
        RoundTripCase{"stored", {}, 0, 0, 20000, 3001}, RoundTripCase{"stored_one_byte_writes", {}, 0, 0, 600, 1},
        RoundTripCase{"raw_chunks_stored", {}, 1024, 0, 5000, 333},
        RoundTripCase{"raw_chunks_sectors", {}, 1024, kC, 3 * 4096 + 5, 0},
        RoundTripCase{"raw_chunks_4096", {}, 4096, kC, 9000, 1},
        RoundTripCase{"raw_chunks_one_piece", {}, 512, kC | KFILE_BLOCK_ONE_PIECE, 3000, 0}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.label); });

// The table size is not simply the next power of two: 100 blocks would fit in 128 slots but get
// 256. The size in the header and the answer of HashTableSizeFor must agree, since the first is
// what a reader uses.
TEST_F(ArchiveWriteTest, HashTableSizesFollowTheBlockCount) {
  struct Case {
    uint32_t blocks;
    uint32_t hashCount;
  } cases[] = {{3, 4}, {100, 256}, {40000, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const std::string path = Path("h" + std::to_string(c.blocks) + ".vxp");
    HKARCHIVE a = CreateArchive(path);
    // The listfile and the attributes are the last two blocks.
    for (uint32_t i = 0; i + 2 < c.blocks; ++i) ASSERT_TRUE(Put(a, "f" + std::to_string(i), Blob{uint8_t(i | 1)}, 0));
    ASSERT_TRUE(KFileCloseArchive(a));
    HKARCHIVE r = OpenPath(path, 0x800);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(ArchiveOf(r)->header.blockCount, c.blocks);
    EXPECT_EQ(ArchiveOf(r)->header.hashCount, c.hashCount);
    EXPECT_EQ(HashTableSizeFor(c.blocks), c.hashCount);
    Blob got;
    ASSERT_TRUE(Read(r, "f0", &got));
    EXPECT_EQ(got, Blob{1});
    // The last file put has index blocks - 3, because the loop stops two short of the block count.
    // With 3 blocks that is f0 again; with 40000 it is f39997, whose content is the low byte of
    // 39997, 61.
    ASSERT_TRUE(Read(r, "f" + std::to_string(c.blocks - 3), &got));
    EXPECT_EQ(got, Blob{uint8_t((c.blocks - 3) | 1)});
    KFileCloseArchive(r);
    Forget(r);
  }
}

// Follows the free-space bookkeeping step by step on three stored files of 1000 bytes each. The
// positions of b and c are taken before anything is removed, because the later checks compare new
// files against those places.
TEST_F(ArchiveWriteTest, RemovalHolesAndTheNextWritePosition) {
  const std::string path = Path("holes.vxp");
  HKARCHIVE a = CreateArchive(path);
  Archive* ar = ArchiveOf(a);
  ASSERT_TRUE(Put(a, "a", Content(1000, 1), 0));
  ASSERT_TRUE(Put(a, "b", Content(1000, 2), 0));
  ASSERT_TRUE(Put(a, "c", Content(1000, 3), 0));
  const int64_t posB = GetFilePosition(ar, "b");
  const int64_t posC = GetFilePosition(ar, "c");
  // A stored file takes exactly its own size, so the next write starts 1000 bytes after the start
  // of c.
  EXPECT_EQ(ar->nextWritePosition, uint64_t(posC) + 1000);
  // The last file gives its room back; one in the middle leaves a hole.
  EXPECT_EQ(KFileRemoveFile(a, "b", 0), 1u);
  EXPECT_EQ(ar->nextWritePosition, uint64_t(posC) + 1000);
  EXPECT_EQ(ar->freeRanges.size(), 1u);
  EXPECT_EQ(KFileRemoveFile(a, "c", 0), 1u);
  // Removing c moves the end back to where c began and no further. The hole left by b now touches
  // that end, yet it stays a free range of its own and is not merged into the unused tail.
  EXPECT_EQ(ar->nextWritePosition, uint64_t(posC));
  EXPECT_EQ(ar->freeRanges.size(), 1u);
  // A stored file that fits takes the hole; a compressed one is appended.
  ASSERT_TRUE(Put(a, "d", Content(600, 4), 0));
  EXPECT_EQ(GetFilePosition(ar, "d"), posB);
  ASSERT_TRUE(Put(a, "e", Content(5000, 5), KFILE_BLOCK_COMPRESSED));
  EXPECT_EQ(GetFilePosition(ar, "e"), posC);
  // The name went with the first removal, so a second one removes 0 files and reports not found,
  // even though d now occupies the old bytes of b.
  EXPECT_EQ(KFileRemoveFile(a, "b", 0), 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  Blob got;
  EXPECT_FALSE(Read(r, "b", &got));
  EXPECT_FALSE(Read(r, "c", &got));
  for (auto [name, seed, size] : {std::tuple{"a", 1, 1000}, std::tuple{"d", 4, 600}, std::tuple{"e", 5, 5000}}) {
    ASSERT_TRUE(Read(r, name, &got)) << name;
    EXPECT_EQ(got, Content(size_t(size), uint32_t(seed))) << name;
  }
}

TEST_F(ArchiveWriteTest, ExistingNamesAndReplacement) {
  const std::string path = Path("names.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_TRUE(Put(a, "x", Content(10, 1), 0));
  // 77 is a marker: creating a name that already exists must return false and leave the last error
  // as it was, so the marker has to survive the call.
  KFileSetLastError(77);
  HKFILE h = nullptr;
  EXPECT_FALSE(KFileCreateFile(a, "x", 5, 0, &h));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(KFileGetLastError(), 77u);
  // Names are kept as lines ending in CR LF in the listfile, so a name holding a carriage return
  // could not be read back from it and is refused.
  EXPECT_FALSE(KFileCreateFile(a, "bad\rname", 5, 0, &h));
  // The replacement is longer than the first x, so a reader that still found the old entry would
  // return 10 bytes instead of 20.
  ASSERT_TRUE(Put(a, "x", Content(20, 2), KFILE_CREATE_REPLACE));
  // No file called gone was ever stored; this writes a deletion marker for the name, which must
  // survive the close and still read as not found.
  ASSERT_TRUE(KFileMarkFileDeleted(a, "gone"));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  Blob got;
  ASSERT_TRUE(Read(r, "x", &got));
  EXPECT_EQ(got, Content(20, 2));
  EXPECT_EQ(KFileOpenFile(r, "gone", 0, &h), 0);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
  // Clears the code left by the failed open, so that the not-found error checked below can only
  // come from the removal.
  KFileSetLastError(0);
  EXPECT_EQ(KFileRemoveFile(r, "gone", 0), 0u);  // a deletion marker is no file
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(ArchiveWriteTest, AttributesCarryCrcMd5AndTime) {
  const std::string path = Path("attr.vxp");
  HKARCHIVE a = CreateArchive(path);
  const Blob data = Content(9000, 9);
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileCreateFile(a, "f", uint32_t(data.size()), KFILE_BLOCK_COMPRESSED, &h));
  EXPECT_TRUE(KFileSetFileTime(h, 0x0123456789ABCDEFull));
  // The data arrives in two writes of 5000 and 4000 bytes, and neither ends on a 4096 boundary.
  // CRC and MD5 must run on across both writes to match the digests of the whole 9000 bytes.
  ASSERT_TRUE(KFileWriteFile(h, data.data(), 5000));
  ASSERT_TRUE(KFileWriteFile(h, data.data() + 5000, 4000));
  KFileCloseFile(h);
  // Checksum flags 1: only the CRC-32.
  ASSERT_TRUE(KFileSetChecksumFlags(a, 1));
  ASSERT_TRUE(Put(a, "crc_only", data, 0));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  ASSERT_EQ(KFileOpenFile(r, "f", 0, &h), 1);
  EXPECT_EQ(KFileGetFileCRC(h), uint32_t(crc32(0, data.data(), uInt(data.size()))));
  uint8_t md5[16];
  Kobrinth::MD5::Digest(md5, data.data(), data.size());
  EXPECT_EQ(memcmp(KFileGetFileMD5Pointer(h), md5, 16), 0);
  uint64_t time = 0;
  EXPECT_TRUE(KFileGetFileTime64(h, &time));
  EXPECT_EQ(time, 0x0123456789ABCDEFull);
  KFileCloseFile(h);
  ASSERT_EQ(KFileOpenFile(r, "crc_only", 0, &h), 1);
  EXPECT_EQ(KFileGetFileCRC(h), uint32_t(crc32(0, data.data(), uInt(data.size()))));
  const uint8_t zero[16] = {};
  // A digest that was not recorded reads as 16 zero bytes through a valid pointer, so memcmp is
  // fine here.
  EXPECT_EQ(memcmp(KFileGetFileMD5Pointer(h), zero, 16), 0);
  KFileCloseFile(h);
}

// Each file is announced as 20000 bytes but receives 9000, once stored and once compressed. The
// reader must see 9000, which means the close corrects the size given at creation. The flags
// double as name suffix and content seed, so the two files differ.
TEST_F(ArchiveWriteTest, ShortWriteShrinksTheFile) {
  const std::string path = Path("short.vxp");
  HKARCHIVE a = CreateArchive(path);
  for (uint32_t flags : {0u, uint32_t(KFILE_BLOCK_COMPRESSED)}) {
    const std::string name = "short" + std::to_string(flags);
    HKFILE h = nullptr;
    ASSERT_TRUE(KFileCreateFile(a, name.c_str(), 20000, flags, &h));
    const Blob data = Content(9000, flags);
    ASSERT_TRUE(KFileWriteFile(h, data.data(), uint32_t(data.size())));
    // A write that does not follow the bytes written fails.
    KFileSetFilePosition(h, 100);
    // The file has bytes up to 9000 and the position now says 100; a new file is written strictly
    // from front to back, so even one byte is refused.
    EXPECT_FALSE(KFileWriteFile(h, data.data(), 1));
    // Puts the position back at 9000, where the written bytes end, so that the close finds the
    // file as the last good write left it.
    KFileSetFilePosition(h, data.size());
    KFileCloseFile(h);
  }
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  Blob got;
  for (uint32_t flags : {0u, uint32_t(KFILE_BLOCK_COMPRESSED)}) {
    ASSERT_TRUE(Read(r, "short" + std::to_string(flags), &got));
    EXPECT_EQ(got, Content(9000, flags));
  }
}

// The archive is closed and reopened first, so both files are rewritten over data already on disk.
// Both new contents are shorter than the old, 3000 for 4000 and 8000 for 12000, and the reads at
// the end must return the new lengths with no old tail.
TEST_F(ArchiveWriteTest, InPlaceRewrite) {
  const std::string path = Path("inplace.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_TRUE(Put(a, "stored", Content(4000, 1), 0));
  ASSERT_TRUE(Put(a, "packed", Content(12000, 2), KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE w = OpenPath(path, 0x10);
  ASSERT_NE(w, 0u);
  const Blob newStored = Content(3000, 3);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(w, "stored", 0x204, &h), 1);
  ASSERT_TRUE(KFileWriteFile(h, newStored.data(), uint32_t(newStored.size())));
  KFileCloseFile(h);
  // Fewer, more compressible bytes fit where the old sectors were.
  Blob newPacked(8000, 'z');
  ASSERT_EQ(KFileOpenFile(w, "packed", 0x204, &h), 1);
  ASSERT_TRUE(KFileWriteFile(h, newPacked.data(), uint32_t(newPacked.size())));
  KFileCloseFile(h);
  ASSERT_TRUE(KFileCloseArchive(w));
  Forget(w);
  HKARCHIVE r = OpenPath(path, 0x800);
  Blob got;
  ASSERT_TRUE(Read(r, "stored", &got));
  EXPECT_EQ(got, newStored);
  ASSERT_TRUE(Read(r, "packed", &got));
  EXPECT_EQ(got, newPacked);
}

TEST_F(ArchiveWriteTest, UserData) {
  const std::string path = Path("ud.vxp");
  HKARCHIVE a = CreateArchive(path, 4096, 0, 1000);
  HKFILE h = nullptr;
  // The archive was created with room for 1000 bytes of user data; asking for 2000 is refused as
  // an invalid parameter instead of being cut down.
  EXPECT_FALSE(KFileCreateArchiveUserData(a, 2000, &h));
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(KFileCreateArchiveUserData(a, 500, &h));
  const Blob data = Content(1000, 5);
  // 500 bytes were announced but 1000 are written. The limit is the room reserved with the
  // archive, not the size given when the user data was created.
  ASSERT_TRUE(KFileWriteFile(h, data.data(), 1000));
  KFileCloseFile(h);
  ASSERT_TRUE(Put(a, "inside", Content(50, 6), 0));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  ASSERT_TRUE(KFileOpenArchiveUserData(r, &h));
  Blob got(1000);
  uint32_t n = 0;
  ASSERT_TRUE(KFileReadFileAt(h, got.data(), 0, 1000, &n));
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(got, data);
  KFileCloseFile(h);
  ASSERT_TRUE(Read(r, "inside", &got));
  EXPECT_EQ(got, Content(50, 6));
}

// Copies one compressed file into an archive with the same sector size and into one with larger
// sectors. Both must give equal data and an equal CRC, so a caller need not care which way the
// bytes travelled.
TEST_F(ArchiveWriteTest, CopiesBetweenArchives) {
  const std::string from = Path("from.vxp"), sameSectors = Path("same.vxp"), otherSectors = Path("other.vxp");
  HKARCHIVE a = CreateArchive(from);
  const Blob data = Content(30000, 3);
  ASSERT_TRUE(Put(a, "f", data, KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE src = OpenPath(from, 0x800);
  HKARCHIVE same = CreateArchive(sameSectors, 4096);
  HKARCHIVE other = CreateArchive(otherSectors, 8192);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(src, "f", 0, &h), 1);
  EXPECT_TRUE(CanCopyFileFast(h, same, 0, 0));
  // Sectors packed for 4096 bytes cannot be reused where sectors hold 8192, so this target needs
  // the data unpacked and packed again.
  EXPECT_FALSE(CanCopyFileFast(h, other, 0, 0));
  EXPECT_TRUE(KFileCopyFile(h, same, "copy", 0));
  EXPECT_TRUE(KFileCopyFile(h, other, "copy", KFILE_BLOCK_COMPRESSED));
  // Takes the slow way into an archive where the fast one is allowed, so both ways are tried on
  // the same target.
  EXPECT_TRUE(KFileCopyFileSlow(h, same, "slow", 0, true));
  KFileCloseFile(h);
  ASSERT_TRUE(KFileCloseArchive(same));
  ASSERT_TRUE(KFileCloseArchive(other));
  for (const std::string& path : {sameSectors, otherSectors}) {
    HKARCHIVE r = OpenPath(path, 0x800);
    ASSERT_NE(r, 0u) << path;
    Blob got;
    ASSERT_TRUE(Read(r, "copy", &got)) << path;
    EXPECT_EQ(got, data);
    ASSERT_EQ(KFileOpenFile(r, "copy", 0, &h), 1);
    EXPECT_EQ(KFileGetFileCRC(h), uint32_t(crc32(0, data.data(), uInt(data.size()))));
    KFileCloseFile(h);
  }
  HKARCHIVE r = OpenPath(sameSectors, 0x800);
  Blob got;
  ASSERT_TRUE(Read(r, "slow", &got));
  EXPECT_EQ(got, data);
}

// A handler factory that answers false, which makes the open of a new file fail after the create
// has already begun to change the archive.
bool RefuseEveryFile(System_Vexpak::IORequest*) { return false; }

TEST_F(ArchiveWriteTest, AFailedCreateLeavesNothingBehind) {
  HKARCHIVE a = CreateArchive(Path("rollback.vxp"));
  ASSERT_TRUE(Put(a, "before", Content(100, 1), 0));
  Archive* ar = ArchiveOf(a);
  // Entries, reserved space and known names are noted before the failure, since each may grow
  // while a file is being created and each must be back at its old value after the refusal.
  const size_t blocks = ar->fileEntries.size();
  const uint64_t reserved = ar->reservedSpace;
  const size_t names = ar->knownNames.names.size();
  System_Vexpak::SetArchiveHandlerFactory(RefuseEveryFile);
  HKFILE h = nullptr;
  EXPECT_FALSE(KFileCreateFile(a, "refused", 5000, KFILE_BLOCK_COMPRESSED, &h));
  // The factory is shared by the whole process, so it must be restored before any check can leave
  // the test. The check above is an EXPECT for that reason: an ASSERT would skip this line and
  // spoil later tests.
  System_Vexpak::SetArchiveHandlerFactory(BuildWriteAwareHandlers);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
  EXPECT_TRUE(HasReport("KFileCreateFile - KFILE_ERROR_FILE_INVALID"));
  EXPECT_LT(FindHashEntry(ar, "refused", true), 0);
  EXPECT_EQ(ar->fileEntries.size(), blocks);
  EXPECT_EQ(ar->reservedSpace, reserved);
  EXPECT_EQ(ar->knownNames.names.size(), names);
  // The same name must now be free. An entry left behind by the refusal would count as an existing
  // file and make this create fail.
  ASSERT_TRUE(Put(a, "refused", Content(5000, 2), KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(Path("rollback.vxp"), 0x800);
  Blob got;
  ASSERT_TRUE(Read(r, "refused", &got));
  EXPECT_EQ(got, Content(5000, 2));
}

// Calls the table writers directly with a made-up entry, so no data past 4 GiB has to exist.
// Version 0 has nowhere to store the high part of a position and must fail with a message; version
// 1 writes the block table and asks for the extended one.
TEST_F(ArchiveWriteTest, PositionsPast4GiBNeedTheExtendedTable) {
  for (uint16_t version : {uint16_t(0), uint16_t(1)}) {
    SCOPED_TRACE(version);
    HKARCHIVE h = CreateArchive(Path("big" + std::to_string(version) + ".vxp"));
    Archive* a = ArchiveOf(h);
    // Held because the test edits the header and entries and calls the internal table writers
    // itself, without a public call that would take the lock.
    std::unique_lock<Core::Mutex> guard(a->mutex);
    a->header.version = version;
    FileEntry far;
    // 5 << 30 is 5368709120, above the 32-bit limit of 4294967296. The low 32 bits hold 1073741824
    // and the part above them is 1, which is what the extended table has to carry.
    far.position = 5ull << 30;
    far.compressedSize = far.fileSize = 10;
    far.flags = KFILE_BLOCK_IN_USE;
    a->fileEntries.push_back(far);
    bool extended = false;
    testing::internal::CaptureStderr();
    const bool ok = WriteBlockTable(a, &extended, true);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(extended);
    EXPECT_EQ(ok, version != 0);
    EXPECT_EQ(printed.find("archive is unable to support 64 bit offsets") != std::string::npos, version == 0);
    if (version) {
      ASSERT_TRUE(WriteExtendedBlockTable(a, true));
      // Two bytes for each entry, the high part of its position. The table is the last thing in
      // the archive, so the archive's size is where it ends.
      EXPECT_EQ(a->header.extBlockTableSize, 2u * a->fileEntries.size());
      EXPECT_EQ(a->header.archiveSize64, a->header.extBlockTablePos + a->header.extBlockTableSize);
    }
    // The made-up entry is taken out again before the archive is discarded, since no data stands
    // behind it.
    a->fileEntries.pop_back();
    // The mutex is a member of the archive, so it is released before the archive goes away;
    // otherwise the guard would unlock a mutex that may no longer exist.
    guard.unlock();
    KFileDiscardArchive(h);
  }
}

TEST_F(ArchiveWriteTest, FilesOpenedForWritingButOnlyReadStayAsTheyAre) {
  const std::string path = Path("readonly_use.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_TRUE(Put(a, "stored", Content(3000, 1), 0));
  ASSERT_TRUE(Put(a, "packed", Content(20000, 2), KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE w = OpenPath(path, 0x10 | 0x800);
  ASSERT_NE(w, 0u);
  Archive* ar = ArchiveOf(w);
  // A copy and not a reference: reading through writable file handles could change the live
  // entries, and the comparison below needs the old values.
  const std::vector<FileEntry> before = ar->fileEntries;
  Blob got;
  ASSERT_TRUE(Read(w, "stored", &got, 0x4));
  EXPECT_EQ(got, Content(3000, 1));
  ASSERT_TRUE(Read(w, "packed", &got, 0x4));
  EXPECT_EQ(got, Content(20000, 2));
  ASSERT_EQ(ar->fileEntries.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(ar->fileEntries[i].position, before[i].position) << i;
    EXPECT_EQ(ar->fileEntries[i].compressedSize, before[i].compressedSize) << i;
    EXPECT_EQ(ar->fileEntries[i].flags, before[i].flags) << i;
  }
}

// The same removal is tried on two archives opened for reading. The plain one refuses with an I/O
// error and still serves the file; the cache one forgets the entry in memory only, so a fresh open
// finds the file again.
TEST_F(ArchiveWriteTest, RemovalNeedsAWritableArchiveExceptInACache) {
  const std::string path = Path("cache.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_TRUE(Put(a, "f", Content(100, 1), 0));
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE plain = OpenPath(path, 0x800);
  EXPECT_EQ(KFileRemoveFile(plain, "f", 0), 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_IO_ERROR);
  Blob got;
  EXPECT_TRUE(Read(plain, "f", &got));
  KFileCloseArchive(plain);
  Forget(plain);
  // A cache archive drops the entry without being prepared (nothing on disk changes).
  HKARCHIVE cache = OpenPath(path, 0x800 | 0x10000);
  EXPECT_EQ(KFileRemoveFile(cache, "f", 0), 1u);
  EXPECT_FALSE(Read(cache, "f", &got));
  KFileCloseArchive(cache);
  Forget(cache);
  HKARCHIVE again = OpenPath(path, 0x800);
  EXPECT_TRUE(Read(again, "f", &got));
}

// Each thread puts 12 files of 9000 to 9011 bytes in pieces of 2500, so every file takes four
// writes and the two threads can interleave within a file. Files 0, 3, 6 and 9 are stored and the
// rest compressed. Seeds run from 100 to 111 and from 200 to 211, so bytes that landed in the
// wrong file would show.
TEST_F(ArchiveWriteTest, TwoThreadsWriteIntoOneArchive) {
  const std::string path = Path("threads.vxp");
  HKARCHIVE a = CreateArchive(path);
  std::atomic<int> failures{0};
  auto writer = [&](int id) {
    for (int i = 0; i < 12; ++i) {
      const std::string name = "t" + std::to_string(id) + "_" + std::to_string(i);
      const uint32_t flags = i % 3 ? uint32_t(KFILE_BLOCK_COMPRESSED) : 0u;
      // Failures are counted in an atomic and checked after the joins, which keeps the gtest
      // checks on the main thread.
      if (!Put(a, name, Content(9000 + size_t(i), uint32_t(id * 100 + i)), flags, 2500)) ++failures;
    }
  };
  std::thread one(writer, 1), two(writer, 2);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(KFileCloseArchive(a));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  for (int id : {1, 2})
    for (int i = 0; i < 12; ++i) {
      const std::string name = "t" + std::to_string(id) + "_" + std::to_string(i);
      Blob got;
      ASSERT_TRUE(Read(r, name, &got)) << name;
      EXPECT_EQ(got, Content(9000 + size_t(i), uint32_t(id * 100 + i))) << name;
    }
}

}  // namespace
}  // namespace kobtest::vexpak
