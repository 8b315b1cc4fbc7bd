#pragma once
// Which data handler and which error handler the archive layer builds for a
// file inside an archive, and how long the inline sector offset table is.
// Pure functions of the flags; no errors.

#include <cstdint>

namespace System_Vexpak {

enum class DataHandlerKind {
  SectorInPlaceReadWrite,  // System_Vexpak::SectorInPlaceReadWriteHandler
  VexpakInPlaceReadWrite,  // System_Vexpak::VexpakInPlaceReadWriteHandler
  VexpakRead,              // System_Vexpak::VexpakReadHandler
  SectorRead,              // System_Vexpak::SectorReadHandler
  VexpakReadWrite,         // System_Vexpak::VexpakReadWriteHandler
  SectorReadWrite,         // System_Vexpak::SectorReadWriteHandler
};

enum class ErrorHandlerKind {
  Plain,             // Kobrinth::Vexpak::VxpErrorHandler
  RepairOnDemand,    // Kobrinth::Vexpak::VxpRepairOnDemandErrorHandler
  StandaloneRepair,  // Kobrinth::Vexpak::VxpStandaloneRepairErrorHandler
};

// In place = request flag 0x200; raw = 0x400; writable = request flag 0x4 and
// archive flag 0x10; compressed = any bit of the entry's compression mask.
DataHandlerKind ChooseDataHandler(uint32_t requestFlags, uint32_t archiveFlags, uint32_t entryFlags);

// Flag 0x800: standalone repair; else repair on demand when the archive's raw
// chunk size is at least 1 and repair is not disabled; else the plain one.
ErrorHandlerKind ChooseErrorHandler(uint32_t requestFlags, uint32_t rawChunkSize, bool repairDisabled);

// 32-bit entries of the sector offset table that lie inline in the file
// object: 0 for a stored entry, 3 for a one-piece file, else sectors + 2;
// 0 when the request flags have 0x20000 and the table is longer than 3
// entries (the handler allocates it).  A sector size of 0 counts as no table.
uint64_t InlineSectorTableEntries(uint32_t requestFlags, uint32_t entryFlags, uint64_t fileSize, uint32_t sectorSize);

}  // namespace System_Vexpak
