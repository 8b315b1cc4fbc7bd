/*
 * Maps request, archive and entry flag words to handler kinds and to an inline table length; each
 * function works from its arguments alone.
 */
#include "archive/HandlerChoice.h"

#include "archive/FileEntry.h"

namespace System_Vexpak {

DataHandlerKind ChooseDataHandler(uint32_t requestFlags, uint32_t archiveFlags, uint32_t entryFlags) {
  const bool inPlace = requestFlags & 0x200;
  const bool raw = requestFlags & 0x400;
  const bool writable = (requestFlags & 0x4) && (archiveFlags & 0x10);
  // Raw access makes even a compressed entry count as unsectored.
  const bool sectored = (entryFlags & Kobrinth::Vexpak::KFILE_BLOCK_COMPRESSION_MASK) && !raw;
  // Tested before writable, so an in-place request never falls back to a read handler.
  if (inPlace) return sectored ? DataHandlerKind::SectorInPlaceReadWrite : DataHandlerKind::VexpakInPlaceReadWrite;
  if (!writable) return sectored ? DataHandlerKind::SectorRead : DataHandlerKind::VexpakRead;
  return sectored ? DataHandlerKind::SectorReadWrite : DataHandlerKind::VexpakReadWrite;
}

ErrorHandlerKind ChooseErrorHandler(uint32_t requestFlags, uint32_t rawChunkSize, bool repairDisabled) {
  if (requestFlags & 0x800) return ErrorHandlerKind::StandaloneRepair;
  if (rawChunkSize >= 1 && !repairDisabled) return ErrorHandlerKind::RepairOnDemand;
  return ErrorHandlerKind::Plain;
}

uint64_t InlineSectorTableEntries(uint32_t requestFlags, uint32_t entryFlags, uint64_t fileSize, uint32_t sectorSize) {
  if (!(entryFlags & Kobrinth::Vexpak::KFILE_BLOCK_COMPRESSION_MASK)) return 0;
  if (entryFlags & Kobrinth::Vexpak::KFILE_BLOCK_ONE_PIECE) return 3;
  if (sectorSize == 0) return 0;
  // Rounds up without adding to fileSize, which could overflow. 4097 bytes in 4096-byte sectors
  // give 2 sectors and 4 entries, or 0 with flag 0x20000; an empty file still counts one sector.
  uint64_t sectors = fileSize == 0 ? 1 : (fileSize - 1) / sectorSize + 1;
  uint64_t entries = sectors + 2;
  if ((requestFlags & 0x20000) && entries > 3) return 0;
  return entries;
}

}  // namespace System_Vexpak
