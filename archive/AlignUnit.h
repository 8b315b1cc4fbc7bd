#pragma once
// IOAlignUnit (layer IO_LAYER_ALIGN): a write-back cache of four 1 MiB
// units in front of a stream, so that the layers below see whole, aligned
// units (the last one cut at the data's end).  Pushed with the
// write-verification layer, above it.
//
// Units are loaded on demand and written back when evicted, on flush, when
// buffers are released and at close; until then written data may not be
// below.  A unit whose write-back fails stays dirty and is never dropped:
// an eviction that cannot write it back fails the operation instead.
// Direct reads below first write back the cached units they cover, so a
// read always returns what was written.  One object per open file (in the
// file object); not thread-safe by itself (the locking layer serialises).

#include <cstdint>

#include "archive/IOLayer.h"

namespace System_Vexpak {

class IOAlignUnit {
 public:
  static constexpr uint32_t kSlots = 4;
  struct Slot {
    uint64_t offset = UINT64_MAX;  // all bits set: empty
    uint8_t dirty = 0;
    uint8_t* buffer = nullptr;
  };

  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t diskSize = 0;
  uint32_t unit = 0x100000;
  uint8_t bulkSingleRequest = 1;
  uint8_t exactTail = 1;
  uint32_t alignment = 0x10000;
  uint8_t keepCacheOnBulkWrite = 1;
  Slot slots[kSlots];  // most recently used first
  uint8_t* raw = nullptr;

  ~IOAlignUnit();
  // The unit at u (a multiple of unit from start) in a slot, or null.
  uint8_t* GetUnit(IOLayer* level, IORequest* r, uint64_t u, bool dirty);
  bool WriteBack(IOLayer* level, IORequest* r, Slot& slot);
  // Every dirty slot, in order of unit offset (those overlapping
  // [from, to) only when given); true when all were written.
  bool WriteBackAll(IOLayer* level, IORequest* r, uint64_t from = 0, uint64_t to = UINT64_MAX);
  void FreeBuffer();
};

// The state of the file's align layer (null when it has none).
IOAlignUnit* GetAlignUnit(const Kobrinth::Vexpak::FileObject* file);

}  // namespace System_Vexpak
