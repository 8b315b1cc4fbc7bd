#pragma once
// The fixed part of the file object behind an HKFILE: what the IO layers
// read and write.  One zeroed heap block per open file; the name and the
// handlers may follow the fixed part in the same block.

#include <atomic>
#include <cstdint>

#include "archive/Archive.h"
#include "archive/FileEntry.h"
#include "archive/IOLayer.h"
#include "core/FileLayer.h"
#include "core/Mutex.h"

namespace System_Vexpak {
class IOHandler;
}

namespace Kobrinth::Vexpak {

class VxpErrorHandler;

// Read and write functions that the data handler sets and the archive layer
// calls: (handler, buffer, position, in/out count) -> bool.
using HandlerReadFunction = bool (*)(System_Vexpak::IOHandler* handler, uint8_t* buffer, uint64_t position,
                                     uint32_t* count);
using HandlerWriteFunction = bool (*)(System_Vexpak::IOHandler* handler, const uint8_t* buffer, uint64_t position,
                                      uint32_t* count);

struct MemoryLayerState;

struct FileObject {
  // An archive's file object shares one block with its name area
  // (AllocateArchiveFileObject), so every delete frees it unsized, which
  // fits that block and a plain new FileObject alike.
  static void operator delete(void* block) { ::operator delete(block); }

  FileEntry entry;
  int32_t entryIndex = 0;
  uint64_t position = 0;
  Kobrinth::File::StreamRecord* stream = nullptr;
  char* name = nullptr;
  void* checksumState = nullptr;
  Kobrinth::Lock::Mutex* lock = nullptr;
  System_Vexpak::IOHandler* dataHandler = nullptr;
  VxpErrorHandler* errorHandler = nullptr;
  HandlerReadFunction readFunction = nullptr;
  HandlerWriteFunction writeFunction = nullptr;
  System_Vexpak::IOLayer* ioStack = nullptr;
  Archive* archive = nullptr;
  uint64_t viewHandle = 0;
  std::atomic<int32_t> refCount{0};
  MemoryLayerState* memoryState = nullptr;
  void* alignState = nullptr;
  void* writeVerifyState = nullptr;
  void* deltaState = nullptr;
  void* md5BlockState = nullptr;
  uint64_t baseOffset = 0;
  uint8_t repaired = 0;
  uint8_t patchChainComplete = 1;
  bool nameOwned = false;    // the name is a heap copy (file layer)
  char* nameArea = nullptr;  // the object's own name area (archive and metadata layers)
  uint32_t nameAreaSize = 0;
};

}  // namespace Kobrinth::Vexpak
