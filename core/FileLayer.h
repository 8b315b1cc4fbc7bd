#pragma once
// The file API's layer stack.
//
// All file access goes through one process-wide stack of layers.  A layer
// has 32 operation slots; a request names its operation (code = 4 x slot)
// and travels down from the top until a layer has that slot set.  The
// bottom is the POSIX layer over a null layer that refuses everything; the
// archive library and the streaming downloader push their own layers on top.
//
// Slot functions return true on success and false on failure; the reason is
// the file error code in the calling thread's error context (GetLastError):
//   2  the file to open does not exist or is a directory; copy source
//   3  a lock file cannot be created
//   4  open() failed or the exclusive lock was refused; copy target
//   6  a write stored nothing
//   7  a read ended before the requested count (the read still succeeds)
//   8  any other failure (missing argument, a path that does not fit, stat,
//      rename, mkdir, chmod, seek, truncate, bad open mode ...)
//   9  operation not supported; preallocation by writing failed
//   11 no space left on the device (seek or truncate)
//   100 + errno  a system call failed during read, write, directory walk or
//      fast preallocation
// A request that no layer handles returns false and sets no code.
//
// Threads: any thread may dispatch; reference counts are atomic, so a layer
// popped while a request walks it stays alive until the request is done.
// The global holder's top is read and replaced under a lock, so a reader
// never meets a top that a concurrent push, pop, exchange or default-stack
// installation has just released.  Rewriting slots changes layers in place:
// do it only while no other thread uses that stack.

#include <cstdint>

#include "core/FileInfo.h"

namespace Kobrinth::File {

// The file error code of a device without space (the list above).
inline constexpr int32_t kErrorNoSpace = 11;

struct Layer;
struct Request;
struct StreamRecord;

// Counted reference to a layer.
class LayerRef {
public:
    LayerRef() = default;
    explicit LayerRef(Layer* adopt) : layer_(adopt) {}  // takes over one reference
    LayerRef(const LayerRef& other);
    LayerRef& operator=(const LayerRef& other) {
        Assign(other.layer_);
        return *this;
    }
    ~LayerRef();

    // Designates layer (adding a reference first), then releases the old one.
    void Assign(Layer* layer);
    // Designates layer without adding a reference (it takes over one).
    void Adopt(Layer* layer);
    void Reset() { Assign(nullptr); }
    // Designates layer (taking over one reference) and hands back the old
    // pointer with its reference, without releasing it.
    Layer* Exchange(Layer* adopt) {
        Layer* old = layer_;
        layer_ = adopt;
        return old;
    }

    Layer* Get() const { return layer_; }
    Layer* operator->() const { return layer_; }
    explicit operator bool() const { return layer_ != nullptr; }

private:
    Layer* layer_ = nullptr;
};

using SlotFunction = bool (*)(LayerRef* cursor, Request* request);

constexpr uint32_t kSlotCount = 32;

struct OperationTable {
    SlotFunction slots[kSlotCount];
};

struct Layer {
    LayerRef next;                   // the layer below; first field
    SlotFunction slots[kSlotCount];  // copied from table when built
    const OperationTable* table;     // identifies the kind of layer
    int32_t refCount;                // changed only atomically
};

enum OperationCode : uint32_t {
    kOpIsSparseSupported = 0 * 4,
    kOpSetWorkingDirectory = 1 * 4,
    kOpClose = 2 * 4,
    kOpReserved3 = 3 * 4,
    kOpGetWorkingDirectory = 4 * 4,
    kOpProcessDirFast = 5 * 4,
    kOpGetPathType = 6 * 4,
    kOpFlush = 7 * 4,
    kOpGetFileInfo = 8 * 4,
    kOpGetFreeSpace = 9 * 4,
    kOpGetPosition = 10 * 4,
    kOpGetRootLength = 11 * 4,
    kOpIsAbsolutePath = 12 * 4,
    kOpIsLocked = 13 * 4,
    kOpGetAbsolutePath = 14 * 4,
    kOpCreateDirectory = 15 * 4,
    kOpMove = 16 * 4,
    kOpCopyFile = 17 * 4,
    kOpOpen = 18 * 4,
    kOpRead = 19 * 4,
    kOpReadAt = 20 * 4,
    kOpRemoveDirectory = 21 * 4,
    kOpSetNoCache = 22 * 4,
    kOpSetEndOfFile = 23 * 4,
    kOpSetAttributes = 24 * 4,
    kOpSetPosition = 25 * 4,
    kOpSetSparse = 26 * 4,
    kOpZeroRange = 27 * 4,
    kOpDelete = 28 * 4,
    kOpWrite = 29 * 4,
    kOpWriteAt = 30 * 4,
    kOpShutdown = 31 * 4,
};

// infoMask bits of SetAttributes.
inline constexpr uint32_t kInfoAttributes = 4;
inline constexpr uint32_t kInfoModificationTime = 16;

// One request, built on the caller's stack.  Each operation reads and writes
// only the fields it names.
struct Request {
    uint32_t operation = 0;
    const char* path = nullptr;
    const char* path2 = nullptr;
    StreamRecord* file = nullptr;
    FileInfo* info = nullptr;
    FileInfo infoData{};
    uint32_t infoMask = 0;
    int32_t reserved = 0;
    uint32_t mode = 0;
    void* buffer = nullptr;
    uint32_t count = 0;
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t origin = 0;
    char* outBuffer = nullptr;
    uint32_t outSize = 0;
    uint8_t createParents = 0;
    uint8_t resolveLinks = 0;
    void* context = nullptr;
    DirectoryCallback callback = nullptr;
    uint8_t walkFlag = 0;
    uint8_t overwrite = 0;
    uint8_t fullPermissions = 0;
    uint8_t sparse = 0;
    uint8_t sparseSupported = 0;
    uint32_t flags = 0;
};

// Open file owned by the layer that opened it.  The POSIX layer allocates
// it in one block with the path text after the fixed fields.
struct StreamRecord {
    int32_t descriptor;
    uint32_t mode;
    uint8_t infoValid;  // the cached information is current (atomic accesses)
    FileInfo info;      // info.name points at path
    void* attachment;   // set by other layers; with a non-zero second word
                        // the sizes are not refreshed from the file system
    char* path;
};

// Runs one request from the layer that stack designates downwards.
bool Dispatch(LayerRef* stack, Request* request);

// Passes a request on to the layer below the cursor's layer.
inline bool Forward(LayerRef* cursor, Request* request) { return Dispatch(&cursor->Get()->next, request); }

// The global holder of the top layer; created on first use with a single
// bootstrap layer (the first request replaces it by POSIX over null).
LayerRef* GetStack();

// A new reference on the current top layer.
void AcquireStack(LayerRef& out);

// Like AcquireStack, but when the streaming downloader's layer is on the
// stack and has a layer below it, out designates that layer below.
void AcquireStackBelowStreaming(LayerRef& out);

// The streaming downloader registers the table its layer is built from, so
// that the core can find that layer without linking the downloader.
void RegisterStreamingTable(const OperationTable* table);
const OperationTable* GetStreamingTable();

// Drops one reference; at 0 releases the layer below and frees the record.
int32_t ReleaseLayer(Layer* layer);

// Builds a layer from table over the layer stack designates, and makes
// stack designate it.
void PushLayer(LayerRef* stack, const OperationTable* table);

// When the top layer was built from table, stack designates the layer below
// and the result is true; otherwise nothing changes.
bool PopLayer(LayerRef* stack, const OperationTable* table);

// The first layer from the top built from table, or null.
void FindLayer(LayerRef& out, LayerRef* stack, const OperationTable* table);

// Throughout the stack: every slot equal to from's entry of the same slot
// becomes to's entry, and every layer built from `from` is retagged as built
// from `to`.  Not for a stack that other threads use at the same time.
void RetagSlots(LayerRef* stack, const OperationTable* from, const OperationTable* to);

// A copy of the whole stack: new layers with the same slots and tables in
// the same order (count 1 each); the original is unchanged.
void CloneStack(LayerRef& out, LayerRef* stack);

// Exchanges the global stack's top with what `other` designates: the
// global stack becomes other's, and other receives the old global stack.
void ExchangeStack(LayerRef* other);

// Slot function of the bootstrap table: installs POSIX over null as the
// global stack, then runs the request on it.
bool InstallDefaultStack(LayerRef* cursor, Request* request);

// Shutdown function of the "Kobrinth::File" module: dispatches Shutdown on
// the stack, then clears the holder (a later call builds a new stack).
void ShutdownModule();

extern const OperationTable BootstrapOperations;
extern const OperationTable NullOperations;
extern const OperationTable PosixOperations;

}  // namespace Kobrinth::File
