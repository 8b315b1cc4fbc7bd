// Space bookkeeping: chunk arithmetic, hole merging and splitting, hole
// allocation, the trim of the data end, reservations.

#include "archive/FreeSpace.h"

#include <gtest/gtest.h>

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

FileEntry Free(uint64_t position, uint64_t size) {
  FileEntry e;
  e.position = position;
  e.compressedSize = e.fileSize = size;
  return e;
}
FileEntry Used(uint64_t position, uint64_t size) {
  FileEntry e = Free(position, size);
  e.flags = KFILE_BLOCK_IN_USE;
  return e;
}

struct Fixture {
  explicit Fixture(uint32_t chunk) : archive(0) {
    archive.header.headerSize = chunk ? 208 : 44;
    archive.header.rawChunkSize = chunk;
    archive.header.version = chunk ? 3 : 1;
    archive.nextWritePosition = 1u << 30;
  }
  Archive archive;
};

TEST(FreeSpaceTest, ChunkArithmetic) {
  struct Case {
    uint64_t S;
    uint32_t C;
    uint64_t md5;
    bool exact;
  } cases[] = {{0, 4096, 0, true},     {100, 0, 0, true},  {4112, 4096, 16, true}, {4113, 4096, 32, false},
               {4129, 4096, 32, true}, {32, 16, 16, true}, {16, 4096, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.S);
    ChunkSplit s = SplitChunkedSize(c.S, c.C);
    EXPECT_EQ(s.md5Bytes, c.md5);
    EXPECT_EQ(s.exact, c.exact);
  }
  EXPECT_EQ(StoredSizeOf(8192, 4096), 8192u + 32);
  EXPECT_EQ(StoredSizeOf(8193, 4096), 8193u + 48);
  EXPECT_EQ(StoredSizeOf(0, 4096), 0u);
  // Chunk sizes whose product with C + 16 overflows 32 bits are handled in 64 bits.
  EXPECT_TRUE(SplitChunkedSize(StoredSizeOf(5000000000ull, 0x7FFFFFF0u), 0x7FFFFFF0u).exact);
}

TEST(FreeSpaceTest, NeighbouringHolesMergeAndAnInexactRunGivesUpASmallHole) {
  Fixture f(4096);
  Archive& a = f.archive;
  // Two neighbours (stored 2016 + 2112 = 4128, one byte short of an exact
  // size) and a used block: the run gives its last 32 bytes to a 16-byte hole.
  a.fileEntries = {Free(208, 2000), Free(208 + 2016, 2096), Used(208 + 4128, 100)};
  const uint64_t S = 4128;
  ASSERT_FALSE(SplitChunkedSize(S, 4096).exact);
  ASSERT_TRUE(SplitChunkedSize(S - 32, 4096).exact);
  RebuildFreeSpace(&a);
  EXPECT_EQ(a.freeRanges.size(), 2u);
  EXPECT_EQ(a.fileEntries[1].compressedSize, 16u);
  EXPECT_EQ(a.fileEntries[1].position, 208 + S - 32);
  EXPECT_EQ(StoredSizeOf(a.fileEntries[0].compressedSize, 4096), S - 32);
  // With a chunk size of 16 the rest would be inexact too: no cut.
  Fixture g(16);
  Archive& b = g.archive;
  b.fileEntries = {Free(208, 1), Free(208 + 17, 1), Used(208 + 34, 10)};
  ASSERT_FALSE(SplitChunkedSize(34, 16).exact);
  ASSERT_FALSE(SplitChunkedSize(2, 16).exact);
  RebuildFreeSpace(&b);
  EXPECT_EQ(b.freeRanges.size(), 1u);
  EXPECT_EQ(b.fileEntries[1].compressedSize, 0u);
  // Holes that do not touch are not merged.
  a.fileEntries = {Free(208, 100), Free(1000, 100), Used(2000, 10)};
  RebuildFreeSpace(&a);
  EXPECT_EQ(a.freeRanges.size(), 2u);
}

TEST(FreeSpaceTest, AllocationTakesExactHolesAndSplitsLargerOnes) {
  Fixture f(0);
  Archive& a = f.archive;
  a.fileEntries = {Free(44, 100), Used(144, 10), Free(154, 1000), Used(1154, 10)};
  a.nextWritePosition = 1164;
  RebuildFreeSpace(&a);
  EXPECT_EQ(AllocateSpace(&a, 100, true, false), 44u);
  EXPECT_EQ(a.fileEntries[0].compressedSize, 0u);
  EXPECT_EQ(AllocateSpace(&a, 300, true, false), 154u);
  EXPECT_EQ(a.fileEntries[2].position, 454u);
  EXPECT_EQ(a.fileEntries[2].compressedSize, 700u);
  EXPECT_EQ(AllocateSpace(&a, 5000, true, false), 1164u);
  EXPECT_EQ(a.nextWritePosition, 6164u);
  EXPECT_EQ(AllocateSpace(&a, 10, false, false), 6164u);
  // The end moves back only for data that ended there.
  TrimDataEnd(&a, 6164, 10, 0, false);
  EXPECT_EQ(a.nextWritePosition, 6164u);
  TrimDataEnd(&a, 100, 10, 0, false);
  EXPECT_EQ(a.nextWritePosition, 6164u);
  // While a backup exists only holes free at its making are taken.
  a.writeCacheBackupMade = true;
  a.backupProtectedStart = 6000;
  a.backupFreeRanges = {{454, 700}};
  a.fileEntries.push_back(Free(2000, 500));
  RebuildFreeSpace(&a);
  EXPECT_EQ(AllocateSpace(&a, 500, true, false), 454u);
  EXPECT_EQ(AllocateSpace(&a, 500, true, false), 6164u);
  TrimDataEnd(&a, 5000, 1664, 0, false);
  EXPECT_EQ(a.nextWritePosition, 6000u);
}

TEST(FreeSpaceTest, ReservationsRespectTheFormatLimit) {
  Fixture f(0);
  Archive& a = f.archive;
  a.header.version = 0;
  a.nextWritePosition = 0xFFFEFFFFull - 1000;
  EXPECT_TRUE(ReserveSpace(&a, 900));
  EXPECT_FALSE(ReserveSpace(&a, 200));
  GiveBackReservation(&a, 900);
  EXPECT_TRUE(ReserveSpace(&a, 1000));
  // Every known name takes 262 bytes of the room.
  GiveBackReservation(&a, 1000);
  a.knownNames.names.emplace_back("x", 0);
  EXPECT_FALSE(ReserveSpace(&a, 1000));
  // A balance taken below zero by placements does not block reservations.
  a.knownNames.names.clear();
  a.reservedSpace = uint64_t(-5000);
  EXPECT_TRUE(ReserveSpace(&a, 500));
}

}  // namespace
}  // namespace kobtest::vexpak
