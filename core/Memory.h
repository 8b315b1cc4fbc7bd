#pragma once
// The "Kobrinth::Memory" module: block pools for the archive library.
//
// A pool owns a chain of sub-pools, each keyed by a 32-bit number and
// holding a list of free blocks of the system allocator.  The archive
// library creates, finds and fills the sub-pools under the pool's mutex.
// While a pool exists it holds a use of the memory module.  Nothing here
// blocks except on the pool's mutex; nothing fails visibly.

#include <cstdint>

#include "core/Mutex.h"

namespace Kobrinth::Memory {

struct FreeBlock {
    FreeBlock* next;
};

struct SubPool {
    SubPool* next;
    uint32_t key;
    FreeBlock* freeBlocks;  // blocks of the system allocator, owned by the pool
};

struct Pool {
    SubPool* chain;
    Kobrinth::Lock::Mutex mutex;

    // Sets the chain to none and takes a use of "Kobrinth::Memory".
    void Create();
    // Frees every block and sub-pool, gives the use back and runs
    // Kobrinth::System::ShutdownModules.
    void Destroy();

    // Under the pool's mutex: the sub-pool with key, made (empty) when missing.
    SubPool* FindOrAddSubPool(uint32_t key);
};

// The memory module's shutdown function (there is nothing to release).
void ShutdownModule();

}  // namespace Kobrinth::Memory

namespace Kobrinth::System {

// Bytes of physical memory; 0 when unknown.
uint64_t GetPhysicalMemorySize();

}  // namespace Kobrinth::System
