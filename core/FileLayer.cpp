#include "core/FileLayer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/Atomic.h"

namespace Kobrinth::File {
namespace {

// Made on first use (also when several threads ask first at once) and gone
// at the module's shutdown; a later use makes a new one.
std::atomic<LayerRef*> g_holder{nullptr};
std::mutex g_holderMutex;
const OperationTable* g_streamingTable = nullptr;

Layer* MakeLayer(const OperationTable* table) {
  Layer* layer = new Layer;
  for (uint32_t i = 0; i < kSlotCount; ++i) layer->slots[i] = table->slots[i];
  layer->table = table;
  layer->refCount = 1;
  return layer;
}

bool NullRefuse(LayerRef*, Request*) { return false; }
bool NullShutdown(LayerRef*, Request*) { return true; }

constexpr OperationTable MakeTable(SlotFunction every, SlotFunction last) {
  OperationTable t{};
  for (uint32_t i = 0; i + 1 < kSlotCount; ++i) t.slots[i] = every;
  t.slots[kSlotCount - 1] = last;
  return t;
}

}  // namespace

const OperationTable BootstrapOperations = MakeTable(&InstallDefaultStack, &InstallDefaultStack);
const OperationTable NullOperations = MakeTable(&NullRefuse, &NullShutdown);

LayerRef::LayerRef(const LayerRef& other) : layer_(other.layer_) {
  if (layer_) Lock::AtomicIncrement(&layer_->refCount);
}

LayerRef::~LayerRef() {
  if (layer_) ReleaseLayer(layer_);
}

void LayerRef::Assign(Layer* layer) {
  if (layer == layer_) return;
  if (layer) Lock::AtomicIncrement(&layer->refCount);
  Layer* old = layer_;
  layer_ = layer;
  if (old) ReleaseLayer(old);
}

void LayerRef::Adopt(Layer* layer) {
  Layer* old = layer_;
  layer_ = layer;
  if (old) ReleaseLayer(old);
}

int32_t ReleaseLayer(Layer* layer) {
  const int32_t left = Lock::AtomicDecrement(&layer->refCount);
  if (left == 0) delete layer;  // the destructor releases next, cascading down
  return left;
}

bool Dispatch(LayerRef* stack, Request* request) {
  if (!stack || !request) return false;
  LayerRef cursor(*stack);
  const uint32_t slot = request->operation / 4;
  if (slot >= kSlotCount) return false;
  while (cursor) {
    SlotFunction fn = cursor->slots[slot];
    if (fn) return fn(&cursor, request);
    cursor.Assign(cursor->next.Get());
  }
  return false;
}

LayerRef* GetStack() {
  LayerRef* holder = g_holder.load(std::memory_order_acquire);
  if (holder) return holder;
  std::lock_guard<std::mutex> guard(g_holderMutex);
  holder = g_holder.load(std::memory_order_relaxed);
  if (!holder) {
    holder = new LayerRef(MakeLayer(&BootstrapOperations));
    g_holder.store(holder, std::memory_order_release);
  }
  return holder;
}

void AcquireStack(LayerRef& out) { out.Assign(GetStack()->Get()); }

void RegisterStreamingTable(const OperationTable* table) { g_streamingTable = table; }
const OperationTable* GetStreamingTable() { return g_streamingTable; }

void AcquireStackBelowStreaming(LayerRef& out) {
  AcquireStack(out);
  if (!g_streamingTable) return;
  LayerRef found;
  FindLayer(found, &out, g_streamingTable);
  if (found && found->next) out.Assign(found->next.Get());
}

void PushLayer(LayerRef* stack, const OperationTable* table) {
  if (!stack || !table) return;
  Layer* layer = MakeLayer(table);
  layer->next.Assign(stack->Get());
  stack->Adopt(layer);
}

bool PopLayer(LayerRef* stack, const OperationTable* table) {
  if (!stack || !*stack || (*stack)->table != table) return false;
  stack->Assign((*stack)->next.Get());
  return true;
}

void FindLayer(LayerRef& out, LayerRef* stack, const OperationTable* table) {
  out.Reset();
  if (!stack) return;
  for (Layer* l = stack->Get(); l; l = l->next.Get()) {
    if (l->table == table) {
      out.Assign(l);
      return;
    }
  }
}

bool InstallDefaultStack(LayerRef* cursor, Request* request) {
  LayerRef fresh(MakeLayer(&NullOperations));
  PushLayer(&fresh, &PosixOperations);
  // The bootstrap layer, and anything pushed above it, leave the stack.
  GetStack()->Assign(fresh.Get());
  return Dispatch(GetStack(), request);
}

void ShutdownModule() {
  LayerRef* holder = g_holder.load(std::memory_order_acquire);
  if (!holder) return;
  Request request;
  request.operation = kOpShutdown;
  Dispatch(holder, &request);
  std::lock_guard<std::mutex> guard(g_holderMutex);
  g_holder.store(nullptr, std::memory_order_release);
  delete holder;  // releases the top layer and with it the whole stack
}

}  // namespace Kobrinth::File
