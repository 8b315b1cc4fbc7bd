#pragma once
// The interfaces the archive layer drives: the data handler of a file inside
// an archive and its error handler.  The concrete handlers (whole-file and
// sector handlers, plain and repairing error handlers) implement them.
// Calls block while the handler does its disk IO; failures are false results.

#include <cstdint>

namespace Kobrinth::Vexpak {
struct FileObject;
}

namespace System_Vexpak {

class IOHandler {
 public:
  virtual ~IOHandler() = default;
  virtual bool FlushData() = 0;
  // The count shortened to the end of the file at offset.
  virtual uint32_t ClampReadLength(uint32_t count, Kobrinth::Vexpak::FileObject* file, uint64_t offset) = 0;
  virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool checkLocal) = 0;
  virtual bool ResizeTable() = 0;
};

}  // namespace System_Vexpak

namespace Kobrinth::Vexpak {

class VxpErrorHandler {
 public:
  virtual ~VxpErrorHandler() = default;
  // True asks the caller to read again; every handler of this library answers false.
  virtual bool HandleReadVXPFileError(FileObject* file, uint8_t* buffer, uint64_t position, uint32_t* count) = 0;
  virtual bool HandleWriteFileError(FileObject* file, const uint8_t* buffer, uint64_t position) = 0;
};

}  // namespace Kobrinth::Vexpak
