// The archive layer's choice of data and error handlers, and the length of
// the inline sector offset table.
#include "archive/HandlerChoice.h"

#include <gtest/gtest.h>

#include "archive/FileEntry.h"

namespace {

using namespace System_Vexpak;
using Kobrinth::Vexpak::KFILE_BLOCK_COMPRESSED;
using Kobrinth::Vexpak::KFILE_BLOCK_ONE_PIECE;

// The three flag words go to ChooseDataHandler in the order they stand here, and kind is the
// answer expected. The name takes no part in the choice; it only labels a failed row.
struct HandlerCase {
  const char* name;
  uint32_t requestFlags, archiveFlags, entryFlags;
  DataHandlerKind kind;
};

TEST(HandlerChoiceTest, DataHandlerTable) {
  const uint32_t C = KFILE_BLOCK_COMPRESSED, IMPLODED = 0x100;
  // Request bit 0x4 and archive bit 0x10 must both be set for a plain write handler: with one
  // alone the entry is only read. Request bit 0x400 makes a compressed entry count as stored, so
  // 0x600 with C gives the plain in-place handler where 0x200 with C gives the sector one.
  const HandlerCase cases[] = {
      {"in place, compressed", 0x200, 0, C, DataHandlerKind::SectorInPlaceReadWrite},
      {"in place, stored", 0x204, 0x10, 0, DataHandlerKind::VexpakInPlaceReadWrite},
      {"in place, compressed but raw", 0x600, 0x10, C, DataHandlerKind::VexpakInPlaceReadWrite},
      {"read, stored", 0, 0, 0, DataHandlerKind::VexpakRead},
      {"read, compressed", 0, 0, C, DataHandlerKind::SectorRead},
      {"read, imploded", 0, 0x10, IMPLODED, DataHandlerKind::SectorRead},
      {"raw compressed entry reads its stored bytes", 0x400, 0, C, DataHandlerKind::VexpakRead},
      {"write asked, archive not writable", 0x4, 0, C, DataHandlerKind::SectorRead},
      {"write, stored", 0x4, 0x10, 0, DataHandlerKind::VexpakReadWrite},
      {"write, compressed", 0x4, 0x10, C, DataHandlerKind::SectorReadWrite},
      {"archive writable, file not", 0, 0x10, C, DataHandlerKind::SectorRead},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseDataHandler(c.requestFlags, c.archiveFlags, c.entryFlags), c.kind) << c.name;
}

TEST(HandlerChoiceTest, ErrorHandlerTable) {
  // Request flag 0x800 wins over the other two arguments: neither a chunk size of 0 nor disabled
  // repair changes the result.
  EXPECT_EQ(ChooseErrorHandler(0x800, 0, true), ErrorHandlerKind::StandaloneRepair);
  EXPECT_EQ(ChooseErrorHandler(0x800, 16384, false), ErrorHandlerKind::StandaloneRepair);
  EXPECT_EQ(ChooseErrorHandler(0, 16384, false), ErrorHandlerKind::RepairOnDemand);
  EXPECT_EQ(ChooseErrorHandler(0, 1, false), ErrorHandlerKind::RepairOnDemand);
  EXPECT_EQ(ChooseErrorHandler(0, 16384, true), ErrorHandlerKind::Plain) << "repair disabled";
  EXPECT_EQ(ChooseErrorHandler(0, 0, false), ErrorHandlerKind::Plain) << "no raw chunks";
}

TEST(HandlerChoiceTest, InlineSectorTableLength) {
  const uint32_t C = KFILE_BLOCK_COMPRESSED;
  EXPECT_EQ(InlineSectorTableEntries(0, 0, 100000, 4096), 0u) << "stored: no table";
  // A one-piece file counts as a single sector whatever its size. Cut into sectors of 4096, 100000
  // bytes would make 25 sectors and a longer table.
  EXPECT_EQ(InlineSectorTableEntries(0, C | KFILE_BLOCK_ONE_PIECE, 100000, 4096), 3u);
  EXPECT_EQ(InlineSectorTableEntries(0, C, 4096, 4096), 3u);
  // The table has two entries more than there are sectors: 4096 bytes fill one sector and give 3,
  // while 4097 bytes need a second sector and give 4.
  EXPECT_EQ(InlineSectorTableEntries(0, C, 4097, 4096), 4u);
  EXPECT_EQ(InlineSectorTableEntries(0, C, 1, 4096), 3u);
  EXPECT_EQ(InlineSectorTableEntries(0, C, 0, 4096), 3u) << "an empty file has one sector, not 2^64";
  // Request flag 0x20000 drops the inline table only when there is more than one sector; the
  // single sector on the next line keeps its 3 entries.
  EXPECT_EQ(InlineSectorTableEntries(0x20000, C, 4097, 4096), 0u) << "the handler allocates its own";
  EXPECT_EQ(InlineSectorTableEntries(0x20000, C, 4096, 4096), 3u);
  // A sector size of 0 has to be caught before the division by it.
  EXPECT_EQ(InlineSectorTableEntries(0, C, 4096, 0), 0u);
}

}  // namespace
