#pragma once
// The data handlers that write a file inside an archive: two for files
// stored whole (appending to new room, or rewriting in place in one call)
// and two for files stored in compressed sectors (appending sector by
// sector at the archive's write position, or rewriting in place).  The
// archive layer's handler factory of this library picks them for files
// opened for writing (InstallWriteHandlerFactory).
//
// Writes block on the source's IO.  Failures are false results with a
// report (severity 4) in the calling thread's error context.  Only a file
// whose data and tables were all written gets the in-use flag; a failed one
// stays out of the archive's directory.

#include <cstdint>
#include <vector>

#include "archive/Compression.h"
#include "archive/DataHandler.h"
#include "archive/IOLayer.h"

namespace Kobrinth::Vexpak {
// Installs the factory that builds the writing handlers (and the reading
// ones through the reading side's own builder).  Idempotent.
void InstallWriteHandlerFactory();
// The factory itself (what InstallWriteHandlerFactory installs).
bool BuildWriteAwareHandlers(System_Vexpak::IORequest* request);
}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {

class VexpakReadWriteHandler : public VexpakReadHandler {
 public:
  VexpakReadWriteHandler(FileObject* file, FileObject* source, uint64_t dataOffset);
  bool WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool FlushData() override;
  void SetExpectedSize(uint64_t size) override { expectedSize = size; }

  uint32_t bytesWritten = 0;
  uint64_t expectedSize = 0;
  bool failed = false;

 protected:
  bool IsPlaced() const { return dataOffset != UINT64_MAX; }
  // Gives the data its room (reusing holes or appending).
  bool Place(bool reuseHoles);
  void StoreWholeEntry();
  bool SendWrite(const uint8_t* buffer, uint64_t offset, uint32_t count);
  bool placedHere_ = false;
};

class VexpakInPlaceReadWriteHandler : public VexpakReadWriteHandler {
 public:
  using VexpakReadWriteHandler::VexpakReadWriteHandler;
  bool WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool FlushData() override { return !failed; }
  uint32_t inPlaceBytesWritten = 0;
};

class SectorReadWriteHandler : public SectorReadHandler {
 public:
  SectorReadWriteHandler(FileObject* file, const Kobrinth::Vexpak::ArchiveDataInfo& info, bool tableMustBeAllocated,
                         const std::vector<uint16_t>& compressionCodes);
  ~SectorReadWriteHandler() override;

  bool WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool FlushData() override;
  bool ResizeTable() override;
  void SetExpectedSize(uint64_t size) override { expectedSize = size; }

  virtual bool WriteChecksumTable();
  virtual bool FinishWrite();
  virtual bool WriteRaw(const uint8_t* buffer, uint64_t offset, uint32_t count);
  virtual bool WriteSectors(const uint8_t* buffer, uint32_t firstSector, uint32_t count);

  uint32_t bytesWritten = 0;
  uint64_t expectedSize = 0;
  std::vector<System_KComp::Step> compressionList;
  bool holdsWritePosition = false;
  bool failed = false;
  bool finished = false;
  bool tablePrepared = false;
  uint32_t writeSectorSize = 0;
  uint32_t writeSectorCount = 0;
  uint64_t reservedSize = 0;  // the file size the creation reserved room for
  std::vector<uint32_t> writeTable;
  std::vector<uint32_t> writeChecksums;
  std::vector<uint8_t> pending;  // the sector being filled

 protected:
  void PrepareSectorTable();
  uint32_t WriteSectorLength(uint32_t sector) const;
  bool CompressSector(const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* room, uint32_t sector);
  void StoreSectorEntry(bool ok);
  // The in-place writer checks that new bytes end within the old ones.
  virtual bool Fits(uint64_t) const { return true; }
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  using SectorReadWriteHandler::SectorReadWriteHandler;
  bool WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool WriteChecksumTable() override;
  bool FinishWrite() override;

 protected:
  bool Fits(uint64_t end) const override;
  uint64_t oldStoredSize_ = 0;
  bool started_ = false;
};

}  // namespace System_Vexpak
