#include "core/Atomic.h"

namespace Kobrinth::Lock {

void CallOnce(OnceFlag* flag, OnceFunction function, uintptr_t word) {
    if (flag->done.load(std::memory_order_acquire) != 0) return;
    if (flag->entries.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(word);
        flag->done.store(1, std::memory_order_release);
        flag->done.notify_all();
        return;
    }
    // A later caller: sleep until the first caller's function has returned.
    while (flag->done.load(std::memory_order_acquire) == 0) flag->done.wait(0, std::memory_order_acquire);
}

}  // namespace Kobrinth::Lock
