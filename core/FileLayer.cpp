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
// Guards the top pointer of the global holder: a reader copies it and adds
// its reference while nobody can exchange it and release the old top.
// Never held across a slot call or a release.
std::mutex g_topMutex;
const OperationTable* g_streamingTable = nullptr;

bool IsGlobal(const LayerRef* stack) { return stack && stack == g_holder.load(std::memory_order_acquire); }

// A new reference on what stack designates, safe against a concurrent
// exchange of the global holder.
void CopyTop(LayerRef& out, const LayerRef* stack) {
    Layer* top = nullptr;
    {
        std::unique_lock<std::mutex> guard(g_topMutex, std::defer_lock);
        if (IsGlobal(stack)) guard.lock();
        top = stack ? stack->Get() : nullptr;
        if (top) Lock::AtomicIncrement(&top->refCount);
    }
    out.Adopt(top);
}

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
    LayerRef cursor;
    CopyTop(cursor, stack);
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

void AcquireStack(LayerRef& out) { CopyTop(out, GetStack()); }

void RegisterStreamingTable(const OperationTable* table) { g_streamingTable = table; }
const OperationTable* GetStreamingTable() { return g_streamingTable; }

void AcquireStackBelowStreaming(LayerRef& out) {
    AcquireStack(out);
    if (!g_streamingTable) return;
    // Below the top the links never change while a reference holds them.
    LayerRef found;
    FindLayer(found, &out, g_streamingTable);
    if (found && found->next) out.Assign(found->next.Get());
}

void PushLayer(LayerRef* stack, const OperationTable* table) {
    if (!stack || !table) return;
    Layer* layer = MakeLayer(table);
    std::unique_lock<std::mutex> guard(g_topMutex, std::defer_lock);
    if (IsGlobal(stack)) guard.lock();
    // The new layer takes over the holder's reference on the old top.
    layer->next.Adopt(stack->Exchange(layer));
}

bool PopLayer(LayerRef* stack, const OperationTable* table) {
    if (!stack) return false;
    Layer* old = nullptr;
    {
        std::unique_lock<std::mutex> guard(g_topMutex, std::defer_lock);
        if (IsGlobal(stack)) guard.lock();
        Layer* top = stack->Get();
        if (!top || top->table != table) return false;
        Layer* below = top->next.Get();
        if (below) Lock::AtomicIncrement(&below->refCount);
        old = stack->Exchange(below);
    }
    ReleaseLayer(old);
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
    LayerRef* holder = GetStack();
    Layer* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_topMutex);
        // Only while the bootstrap layer is still on the global stack: a thread
        // that met it at the same time as another finds the stack installed.
        bool bootstrapOnTop = false;
        for (Layer* l = holder->Get(); l; l = l->next.Get())
            if (l == cursor->Get()) bootstrapOnTop = true;
        if (bootstrapOnTop) {
            // The bootstrap layer, and anything pushed above it, leave the stack.
            old = holder->Exchange(fresh.Get());
            Lock::AtomicIncrement(&fresh->refCount);
        }
    }
    if (old) ReleaseLayer(old);
    return Dispatch(holder, request);
}

void RetagSlots(LayerRef* stack, const OperationTable* from, const OperationTable* to) {
    if (!stack || !from || !to) return;
    LayerRef top;
    CopyTop(top, stack);
    for (Layer* l = top.Get(); l; l = l->next.Get()) {
        for (uint32_t i = 0; i < kSlotCount; ++i)
            if (l->slots[i] == from->slots[i]) l->slots[i] = to->slots[i];
        if (l->table == from) l->table = to;
    }
}

void CloneStack(LayerRef& out, LayerRef* stack) {
    LayerRef top;
    CopyTop(top, stack);
    LayerRef result;
    Layer* last = nullptr;  // the copy the next one hangs below
    for (Layer* l = top.Get(); l; l = l->next.Get()) {
        Layer* copy = new Layer;
        for (uint32_t i = 0; i < kSlotCount; ++i) copy->slots[i] = l->slots[i];
        copy->table = l->table;
        copy->refCount = 1;
        if (!last)
            result.Adopt(copy);
        else
            last->next.Adopt(copy);
        last = copy;
    }
    out.Adopt(result.Exchange(nullptr));
}

void ExchangeStack(LayerRef* other) {
    if (!other) return;
    LayerRef* holder = GetStack();
    if (other == holder) return;
    std::lock_guard<std::mutex> guard(g_topMutex);
    other->Exchange(holder->Exchange(other->Get()));
}

void ShutdownModule() {
    LayerRef* holder = g_holder.load(std::memory_order_acquire);
    if (!holder) return;
    Request request;
    request.operation = kOpShutdown;
    Dispatch(holder, &request);
    Layer* top = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_holderMutex);
        std::lock_guard<std::mutex> topGuard(g_topMutex);
        g_holder.store(nullptr, std::memory_order_release);
        top = holder->Exchange(nullptr);
    }
    delete holder;
    if (top) ReleaseLayer(top);  // frees the whole stack
}

}  // namespace Kobrinth::File
