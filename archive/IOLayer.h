#pragma once
// The IO layer stack of the archive library: layer records, operation codes,
// layer flags and the request record.
//
// A layer operation takes (its level in the stack, the request) and returns
// a boolean; it passes a request on with Forward, one call per layer (the
// stack is compacted when it is built).  Stacks hold no per-file state; all of
// it is in the file object that the request names.  Calls block only as long
// as the layers below do (disk IO, the locking layer's mutex).

#include <cstdint>

namespace Kobrinth::Vexpak {
struct FileObject;
}

namespace System_Vexpak {

struct IOLayer;
struct IORequest;

using IOOperationFunction = bool (*)(IOLayer* level, IORequest* request);

// Operation codes: 8 upward in steps of 4, one per slot.
enum IOOperation : uint32_t {
  IO_OP_OPEN = 8,
  IO_OP_CLOSE = 12,
  IO_OP_READ = 16,
  IO_OP_WRITE = 20,
  IO_OP_FLUSH = 24,
  IO_OP_GET_SIZE = 28,
  IO_OP_SET_SIZE = 32,
  IO_OP_SET_POSITION = 36,
  IO_OP_REOPEN = 40,
  IO_OP_RELEASE_BUFFERS = 44,
  IO_OP_GET_PHYSICAL_SPAN = 48,
};
inline constexpr uint32_t kIOOperationCount = 11;
inline constexpr uint32_t SlotOf(uint32_t operation) { return (operation - 8) / 4; }

enum IOLayerFlag : uint32_t {
  IO_LAYER_FILE = 0x1,
  IO_LAYER_ARCHIVE = 0x2,
  IO_LAYER_MEMORY = 0x4,
  IO_LAYER_CHECKSUM = 0x8,
  IO_LAYER_LOCKING = 0x10,
  IO_LAYER_EXTENSION = 0x40,
  IO_LAYER_ALIGN = 0x80,
  IO_LAYER_WRITE_VERIFY = 0x100,
  IO_LAYER_METADATA = 0x200,
  IO_LAYER_DELTA = 0x400,
  IO_LAYER_MD5_BLOCK = 0x4000,
  IO_LAYER_NO_BASE_OFFSET = 0x8000,
};

struct IOLayer {
  uint32_t flags = 0;
  IOLayer* below = nullptr;
  IOOperationFunction slots[kIOOperationCount] = {};
};

struct IORequest {
  uint32_t operation = 0;
  Kobrinth::Vexpak::FileObject* file = nullptr;
  const char* name = nullptr;
  const char* secondName = nullptr;
  uint32_t flags = 0;
  const void* entrySource = nullptr;
  int32_t entryIndex = 0;
  uint8_t* buffer = nullptr;
  uint64_t offset = 0;
  uint32_t count = 0;
};

// Sends the request into the stack at its top level.  False when no layer
// implements the operation.
bool SendRequest(IOLayer* top, IORequest* request);

// Passes the request to the level below; false when there is none or it does
// not implement the operation.
bool Forward(IOLayer* level, IORequest* request);

}  // namespace System_Vexpak
