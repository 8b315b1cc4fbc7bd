/*
 * Builds one layer stack per flag mask and sends requests through it by operation slot. GetStack
 * searches a linked list without a lock, builds a missing stack with BuildStack, then searches
 * again under the mutex before appending it. PushLayer compacts the slots after every push, so a
 * request reaches the next implementation in one call. Pointers from GetStack stay valid until
 * Shutdown, which must not run while a stack is in use.
 */
#include "archive/IOStackManager.h"

#include <atomic>
#include <mutex>

#include "archive/CoreServices.h"
#include "core/Module.h"

namespace System_Vexpak {

bool SendRequest(IOLayer* top, IORequest* request) {
  // The multiple-of-4 test matters because SlotOf rounds down: code 10 would otherwise land in
  // slot 0, the open operation.
  if (!top || request->operation < IO_OP_OPEN || request->operation > IO_OP_GET_PHYSICAL_SPAN ||
      (request->operation & 3) != 0)
    return false;
  IOOperationFunction f = top->slots[SlotOf(request->operation)];
  return f ? f(top, request) : false;
}

bool Forward(IOLayer* level, IORequest* request) {
  IOLayer* below = level ? level->below : nullptr;
  if (!below) return false;
  return SendRequest(below, request);
}

IOLayer g_extensionLayer{};

// Moves the slot's whole column up one level: null, A, B becomes A, B, null. A moved function is
// called with the level it now sits in, so its Forward finds the next implementation directly
// below.
void CompactSlot(IOLayer* top, uint32_t operation) {
  uint32_t k = SlotOf(operation);
  if (top->slots[k]) return;
  IOLayer* level = top;
  while (level->below) {
    level->slots[k] = level->below->slots[k];
    level = level->below;
  }
  level->slots[k] = nullptr;
}

void PushLayer(IOLayer* top, const IOLayer& descriptor) {
  // The old top moves to the heap while the record at top is overwritten, so the stack's address
  // never changes.
  auto* copy = new IOLayer(*top);
  *top = descriptor;
  top->below = copy;
  // The top record carries the flags of every layer beneath it.
  top->flags = descriptor.flags | copy->flags;
  for (uint32_t k = 0; k < kIOOperationCount; ++k) CompactSlot(top, IO_OP_OPEN + 4 * k);
}

void FreeLayerChain(IOLayer* layer) {
  IOLayer* level = layer->below;
  while (level) {
    IOLayer* next = level->below;
    delete level;
    level = next;
  }
  layer->below = nullptr;
}

void BuildStack(IOLayer* top, uint32_t mask) {
  *top = kDefaultLayer;
  top->below = nullptr;
  // At most one storage layer is pushed; archive wins over memory, and memory over file.
  if (mask & IO_LAYER_ARCHIVE)
    PushLayer(top, kArchiveLayer);
  else if (mask & IO_LAYER_MEMORY)
    PushLayer(top, kMemoryLayer);
  else if (mask & IO_LAYER_FILE)
    PushLayer(top, kFileLayer);
  if (!(mask & IO_LAYER_NO_BASE_OFFSET)) PushLayer(top, kBaseOffsetLayer);
  if (mask & IO_LAYER_DELTA) PushLayer(top, kDeltaLayer);
  if (mask & IO_LAYER_CHECKSUM) PushLayer(top, kChecksumLayer);
  if (mask & IO_LAYER_EXTENSION) PushLayer(top, g_extensionLayer);
  if (mask & IO_LAYER_WRITE_VERIFY) {
    PushLayer(top, kWriteVerifyLayer);
    PushLayer(top, kIOAlignUnitLayer);
  }
  if (mask & IO_LAYER_METADATA) PushLayer(top, kMetadataLayer);
  if (mask & IO_LAYER_MD5_BLOCK) PushLayer(top, kMD5BlockLayer);
  // Pushed last, so for the operations it implements this layer is entered before all others.
  if (mask & IO_LAYER_LOCKING) PushLayer(top, kLockingLayer);
}

namespace {

struct Manager {
  std::atomic<IOStackEntry*> first{nullptr};
  Kobrinth::Vexpak::Core::Mutex mutex;
};

constexpr const char* kModuleName = "System_Vexpak::IOStackManager";
std::atomic<Manager*> g_manager{nullptr};
std::mutex g_initMutex;  // guards only the one-time creation of the manager

Manager* GetManager() {
  Manager* m = g_manager.load(std::memory_order_acquire);
  if (m) return m;
  std::lock_guard<std::mutex> guard(g_initMutex);
  // Another thread may have created the manager between the first load and taking the lock.
  m = g_manager.load();
  if (!m) {
    // The manager is a module of its own; its use is kept for the life of
    // the process, so the registry shuts it down only at the very end.
    Kobrinth::System::TakeUse(kModuleName);
    Kobrinth::System::SetModuleShutdown(kModuleName, IOStackManager::Shutdown);
    m = new Manager;
    g_manager.store(m, std::memory_order_release);
  }
  return m;
}

IOStackEntry* FindFrom(IOStackEntry* entry, uint32_t mask) {
  for (; entry; entry = entry->next.load(std::memory_order_acquire))
    if (entry->mask == mask) return entry;
  return nullptr;
}

}  // namespace

IOLayer* IOStackManager::GetStack(uint32_t mask) {
  Manager* m = GetManager();
  if (IOStackEntry* e = FindFrom(m->first.load(std::memory_order_acquire), mask)) return &e->top;
  auto* fresh = new IOStackEntry;
  fresh->mask = mask;
  // Built before taking the mutex, so other threads are not held up; the cost is a wasted build
  // when two threads race.
  BuildStack(&fresh->top, mask);
  std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(m->mutex);
  IOStackEntry* found = FindFrom(m->first.load(), mask);
  // The losing thread drops its own build, which keeps one entry per mask.
  if (found) {
    FreeLayerChain(&fresh->top);
    delete fresh;
    return &found->top;
  }
  IOStackEntry* last = m->first.load();
  if (!last) {
    m->first.store(fresh, std::memory_order_release);
  } else {
    while (last->next.load()) last = last->next.load();
    // Published whole: readers walk the list without the lock.
    last->next.store(fresh, std::memory_order_release);
  }
  return &fresh->top;
}

void IOStackManager::Shutdown() {
  std::lock_guard<std::mutex> guard(g_initMutex);
  // After the exchange a second call finds null and returns.
  Manager* m = g_manager.exchange(nullptr);
  if (!m) return;
  IOStackEntry* e = m->first.load();
  while (e) {
    IOStackEntry* next = e->next.load();
    FreeLayerChain(&e->top);
    delete e;
    e = next;
  }
  delete m;
}

}  // namespace System_Vexpak
