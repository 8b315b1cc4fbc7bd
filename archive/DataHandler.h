#pragma once
// The data handlers that read a file inside an archive: the plain handler
// over a source file object, the whole-file handler and the sector handler
// (sector offset table, sector checksums, unscrambling, decompression).  The
// archive layer builds one per open file through the handler factory below.
//
// Every call blocks while the source's IO stack reads.  Failures are false
// results with a report (severity 4) in the calling thread's error context;
// faults are offered to the file's error handler first where the format says
// so.  Stored tables come from downloads: they are validated before use, so
// a crafted table fails cleanly instead of reading or writing out of bounds.

#include <cstdint>
#include <vector>

#include "archive/Archive.h"
#include "archive/FileObject.h"
#include "archive/IOHandler.h"
#include "archive/IOLayer.h"
#include "core/Mutex.h"

namespace Kobrinth::Vexpak {

// What the data handlers need of a file's archive.
struct ArchiveDataInfo {
  FileObject* dataFile = nullptr;  // the archive's data file object
  uint32_t sectorSize = 0;
  uint32_t rawChunkSize = 0;
  uint64_t basePosition = 0;  // the header's position in the data file
  HKARCHIVE handle = 0;
  uint32_t flags = 0;  // archive open flags (0x10 writable, 0x10000 cache)
};

// Fills the description of an archive; false for a null archive.
bool GetArchiveDataInfo(Archive* archive, ArchiveDataInfo* out);

// True when the file object's stream is backed by streaming storage.
bool IsStreamed(const FileObject* file);

// Reads through a file object's IO stack (one Read request); the count that
// the stack reports comes back in *count.  False for a null file or stack.
bool ReadFileObjectAt(FileObject* file, uint8_t* buffer, uint64_t offset, uint32_t* count);

// The logical size through the file object's IO stack; all ones on failure.
uint64_t GetFileObjectSize(FileObject* file);

// Installs the archive layer's handler factory of this library (once; later
// calls do nothing).  Opening files from archives calls it.
void InstallArchiveHandlerFactory();

// Reads the whole content of block blockIndex of an archive through the data
// handlers (sectored, scrambled and MD5-checked entries included): the
// reading hook of the archive's special files.  False when the file is
// larger than maxSize, cannot be opened, or is not read in full.
bool ReadStoredFileWithHandlers(Archive* archive, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out);

// Builds the data and error handler of a file with a given archive
// description (the factory's work; tests call it with their own source).
bool BuildFileHandlers(FileObject* file, const ArchiveDataInfo& info, uint32_t requestFlags);

// The description of the archive an open request's file lies in; without
// one the request's open fails with KFILE_ERROR_FILE_INVALID reported.
bool ArchiveDataInfoForOpen(System_Vexpak::IORequest* request, ArchiveDataInfo* info);

}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {

using Kobrinth::Vexpak::FileObject;

// The handler over a source file object: stored bytes at data offset.
class BasicIOHandler : public IOHandler {
 public:
  // Takes one reference on the source.
  BasicIOHandler(FileObject* file, FileObject* source, uint64_t dataOffset);
  ~BasicIOHandler() override;
  BasicIOHandler(const BasicIOHandler&) = delete;
  BasicIOHandler& operator=(const BasicIOHandler&) = delete;

  virtual bool ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count);
  virtual bool InitializeAndRead(uint8_t* buffer, uint64_t offset, uint32_t* count);
  bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool checkLocal) override;
  virtual bool WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count);
  bool FlushData() override { return true; }
  uint32_t ClampReadLength(uint32_t count, FileObject* file, uint64_t offset) override;
  virtual void RefreshDataOffset();
  bool ResizeTable() override { return true; }
  virtual void SetExpectedSize(uint64_t) {}
  // Read request on the source at data offset + offset; true only when all
  // count bytes came.
  virtual bool ReadRaw(uint8_t* buffer, uint64_t offset, uint32_t count);
  // The same, handing back the count read (a short read is not a failure).
  bool ReadRawUpTo(uint8_t* buffer, uint64_t offset, uint32_t* count);

  // Makes another file object the source (the handler holds one reference).
  void SetSource(FileObject* source);

  FileObject* file;
  FileObject* source = nullptr;
  uint64_t dataOffset;
};

// A file stored whole, or any file opened raw.
class VexpakReadHandler : public BasicIOHandler {
 public:
  VexpakReadHandler(FileObject* file, FileObject* source, uint64_t dataOffset)
      : BasicIOHandler(file, source, dataOffset) {}
  bool ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  uint32_t ClampReadLength(uint32_t count, FileObject* file, uint64_t offset) override;
};

// A file stored in compressed sectors (or in one compressed piece).
class SectorReadHandler : public VexpakReadHandler {
 public:
  // The sector offset table lies inline in the file object unless
  // tableMustBeAllocated.
  SectorReadHandler(FileObject* file, const Kobrinth::Vexpak::ArchiveDataInfo& info, bool tableMustBeAllocated);
  ~SectorReadHandler() override;

  bool ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool InitializeAndRead(uint8_t* buffer, uint64_t offset, uint32_t* count) override;
  bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool checkLocal) override;
  uint32_t ClampReadLength(uint32_t count, FileObject* file, uint64_t offset) override;

  bool Initialize(bool checkLocality);
  bool InitializeSectorTable();
  bool InitializeChecksumTable();
  bool IsInitialized() const;

  enum class Transform { Plain, Scrambled, Checked, CheckedScrambled };
  enum class Decoder { Decompress, Implode };

  // Largest one-sector cache (a file stored in one piece has one sector of
  // its whole size).
  static constexpr uint32_t kMaxCacheSize = 64u << 20;

  uint32_t sectorSize;
  uint32_t fileKey = 0;
  uint32_t* table = nullptr;
  uint32_t* checksums = nullptr;
  uint32_t firstSector = 0;
  uint32_t lastSector = 0;
  uint32_t sectorCount = 0;
  std::vector<uint8_t> cache;
  int64_t cacheIndex = -1;
  Transform transform = Transform::Plain;
  Decoder decoder = Decoder::Decompress;
  uint32_t tableOwnership;  // 0 allocated here, 1 must be allocated, 2 inline or fixed
  uint32_t rawChunkSize;
  uint64_t archiveBase;
  FileObject* dataFile;  // the archive's data file (not counted: the archive keeps it)
  bool refused = false;  // the entry cannot be read (reported at the first read)
  Kobrinth::Lock::Mutex mutex;

 private:
  uint32_t SectorLength(uint32_t sector) const;
  bool ReadAndDecompressData(uint8_t* output, uint64_t offset, uint32_t length);
  bool ProcessSectors(uint8_t* output, uint8_t* stored, uint32_t first, uint32_t last);
  bool RunTransform(uint8_t* stored, uint8_t* output, uint32_t storedLength, uint32_t outputLength, uint32_t sector);
  bool Decode(uint8_t* output, uint32_t outputLength, uint8_t* stored, uint32_t storedLength);
  bool ReadCached(uint32_t sector);
  bool ReadSectors(uint8_t* buffer, uint64_t offset, uint32_t count);
  bool ValidateSectorTable();
  bool IsRangeLocalForTable(uint32_t tableBytes);
  bool IsChecksumTableLocal(uint32_t start, uint32_t length);
  bool ChecksumTableLocation(uint32_t* start, uint32_t* length, bool* present);
  void ReportEntry(const char* function, uint32_t code, const char* what);
  uint32_t onePiece_[3] = {};
};

}  // namespace System_Vexpak
