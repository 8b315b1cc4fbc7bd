#pragma once
// Builds and keeps one IO layer stack per distinct flag mask, for the life of
// the process.  Stacks are immutable once built and shared without locks;
// only inserting a new mask's entry takes the manager's mutex.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "archive/IOLayer.h"

namespace System_Vexpak {

// The constant layer descriptors, one per layer.
extern const IOLayer kDefaultLayer;
extern const IOLayer kBaseOffsetLayer;
extern const IOLayer kFileLayer;
extern const IOLayer kArchiveLayer;
extern const IOLayer kMemoryLayer;
extern const IOLayer kLockingLayer;
extern const IOLayer kMetadataLayer;
extern const IOLayer kDeltaLayer;
extern const IOLayer kChecksumLayer;
extern const IOLayer kWriteVerifyLayer;
extern const IOLayer kIOAlignUnitLayer;
extern const IOLayer kMD5BlockLayer;
// The extension record: zero-filled and writable; nothing fills it.
extern IOLayer g_extensionLayer;

struct IOStackEntry {
  uint32_t mask = 0;
  IOLayer top;
  std::atomic<IOStackEntry*> next{nullptr};
};

class IOStackManager {
 public:
  // The top of the stack for the mask, building it on first use.  Never null.
  static IOLayer* GetStack(uint32_t mask);
  static IOLayer* GetFileStack() { return GetStack(IO_LAYER_FILE); }
  // Frees every stack; a later GetStack starts over.
  static void Shutdown();
};

// A layer descriptor with the given flag word and operations.
constexpr IOLayer Descriptor(uint32_t flags, std::initializer_list<std::pair<uint32_t, IOOperationFunction>> ops) {
  IOLayer l;
  l.flags = flags;
  for (const auto& p : ops) l.slots[SlotOf(p.first)] = p.second;
  return l;
}

// Builds a stack for a mask into top (the stack's top record, held by value).
void BuildStack(IOLayer* top, uint32_t mask);
// Pushes a layer descriptor on top of the stack whose top record is top.
void PushLayer(IOLayer* top, const IOLayer& descriptor);
// Moves the implementations of a slot up one level where the top's is null.
void CompactSlot(IOLayer* top, uint32_t operation);
// Frees the heap copies below a layer record and clears its below link.
void FreeLayerChain(IOLayer* layer);

}  // namespace System_Vexpak
