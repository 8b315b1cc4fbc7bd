/*
 * Keeps a pool's sub-pools in a linked list searched by key, and works out the size of physical
 * memory. Create and Destroy bracket a pool's life and hold a module use in between.
 */
#include "core/Memory.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/Module.h"

namespace Kobrinth::Memory {

void Pool::Create() {
    chain = nullptr;
    System::TakeUse("Kobrinth::Memory");
}

void Pool::Destroy() {
    {
        std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
        for (SubPool* s = chain; s;) {
            for (FreeBlock* b = s->freeBlocks; b;) {
                FreeBlock* nb = b->next;
                std::free(b);
                b = nb;
            }
            SubPool* ns = s->next;
            std::free(s);
            s = ns;
        }
        chain = nullptr;
    }
    // Comes after the inner scope has released the mutex, because it also runs the shutdown
    // functions of unused modules.
    System::GiveBackUse("Kobrinth::Memory");
}

SubPool* Pool::FindOrAddSubPool(uint32_t key) {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
    for (SubPool* s = chain; s; s = s->next)
        if (s->key == key) return s;
    // The zeroed record starts with an empty block list, which Destroy relies on; if allocation
    // fails, the chain stays unchanged.
    auto* s = static_cast<SubPool*>(std::calloc(1, sizeof(SubPool)));
    if (!s) return nullptr;
    s->key = key;
    s->next = chain;
    chain = s;
    return s;
}

void ShutdownModule() {}

}  // namespace Kobrinth::Memory

namespace Kobrinth::System {

uint64_t GetPhysicalMemorySize() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace Kobrinth::System
