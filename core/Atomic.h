#pragma once
// 32-bit atomic counters and once-only initialisation.
//
// The counters are full-barrier (sequentially consistent) read-modify-write
// operations; they never block or fail.  CallOnce blocks late callers until
// the first caller's function has returned.

#include <atomic>
#include <cstdint>

namespace Kobrinth::Lock {

// Adds 1 atomically; returns the new value.
inline int32_t AtomicIncrement(int32_t* value) {
    return std::atomic_ref<int32_t>(*value).fetch_add(1, std::memory_order_seq_cst) + 1;
}

// Subtracts 1 atomically; returns the new value.
inline int32_t AtomicDecrement(int32_t* value) {
    return std::atomic_ref<int32_t>(*value).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

// A once-only flag.  Lives in static storage; zero is "not run".  Declare it
// as `constinit Kobrinth::Lock::OnceFlag flag;` (or a plain static).
struct OnceFlag {
    std::atomic<uint8_t> done{0};     // 1 once the function has returned
    std::atomic<int32_t> entries{0};  // callers that have entered so far
};

using OnceFunction = int (*)(uintptr_t word);

// Runs `function(word)` exactly once per flag for the whole process (its
// result is ignored).  A caller never returns before the first caller's
// function has finished: late callers sleep on the done byte (no polling).
void CallOnce(OnceFlag* flag, OnceFunction function, uintptr_t word);

}  // namespace Kobrinth::Lock
