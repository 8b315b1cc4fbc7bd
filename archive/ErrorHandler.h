#pragma once
// The error handlers of files inside an archive: the plain handler refuses
// every fault, the standalone-repair handler collects bad sectors, the
// repair-on-demand handler marks damaged ranges of a streamed archive for
// download again and reads them once more (and drops a broken file from a
// cache archive so that it is loaded afresh).  Also the text forms of a
// file's name used in all repair texts.
//
// Calls run on the thread whose read failed and block while a repaired range
// is read again.  Answers: true = the fault was dealt with; false = refused,
// with a report (severity 4) in the calling thread's error context.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/FileObject.h"
#include "archive/IOHandler.h"

namespace Kobrinth::Vexpak {

// The plain error handler: every fault is refused ("'%s' error handler
// disabled for '%s'." for the operations that report).
class VxpPlainErrorHandler : public VxpErrorHandler {
 public:
  virtual bool HandleInitSectorTableError(FileObject* file, uint32_t* table, uint64_t offset, uint32_t length);
  virtual bool HandleReadChecksumError(FileObject* file);
  virtual bool HandleTransformError(uint32_t sector);
  bool HandleReadVXPFileError(FileObject* file, uint8_t* buffer, uint64_t position, uint32_t* count) override;
  bool HandleWriteFileError(FileObject* file, const uint8_t* buffer, uint64_t position) override;
  // file: the MD5-validated view; data: the block; md5: the block's table entry.
  virtual bool HandleMD5BlockError(FileObject* file, uint8_t* data, uint64_t md5TablePosition, uint32_t blockIndex,
                                   uint32_t blockSize, uint32_t amount, uint8_t* md5);
  virtual bool HandleNonStreamableFileError(FileObject* file, uint8_t* buffer, uint64_t offset, uint32_t count);
  virtual bool GetBadSectors(std::vector<uint32_t>* out);

 protected:
  static bool Disabled(const char* operation, FileObject* file);
};

class VxpStandaloneRepairErrorHandler : public VxpPlainErrorHandler {
 public:
  bool HandleTransformError(uint32_t sector) override;
  bool GetBadSectors(std::vector<uint32_t>* out) override;

 private:
  std::vector<uint32_t> badSectors_;
};

class VxpRepairOnDemandErrorHandler : public VxpPlainErrorHandler {
 public:
  bool HandleInitSectorTableError(FileObject* file, uint32_t* table, uint64_t offset, uint32_t length) override;
  bool HandleMD5BlockError(FileObject* file, uint8_t* data, uint64_t md5TablePosition, uint32_t blockIndex,
                           uint32_t blockSize, uint32_t amount, uint8_t* md5) override;
  bool HandleNonStreamableFileError(FileObject* file, uint8_t* buffer, uint64_t offset, uint32_t count) override;

  // RepairFile: the sector table of a sectored file was not read.
  bool RepairFile(FileObject* file, uint32_t* table, uint64_t offset, uint32_t length);
  // RepairCacheFile: a read of a file of an archive that is not streamed failed.
  bool RepairCacheFile(FileObject* file, uint8_t* buffer, uint64_t offset, uint32_t count);
};

// The file's error handler as the full interface (null when it has none).
VxpPlainErrorHandler* GetErrorHandler(FileObject* file);

// "%s # %s" (archive name, file name) for a file with an archive; the bare
// name without one; "<invalid handle>" for no file.
std::string FormatFileName(const FileObject* file);
// "%s # %s" for a file whose archive has a non-zero handle; the bare name
// otherwise; "" for no file.
std::string FormatArchiveFileName(const FileObject* file);

// The name of an archive (at most 1023 characters), "" when unknown.
std::string ArchiveName(const Archive* archive);

}  // namespace Kobrinth::Vexpak
