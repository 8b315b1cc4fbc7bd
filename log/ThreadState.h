#pragma once
// The per-thread state of log statements.

#include <cstdint>

namespace crvn::log {

struct ThreadState {
    int32_t depth = 0;
};

// The calling thread's state, made with depth 0 on its first use and freed
// when the thread ends (or by Shutdown).  Never blocks; does not fail.
ThreadState* GetThreadState();

namespace detail {
// Frees the calling thread's state.
void ReleaseThreadState();
}  // namespace detail

}  // namespace crvn::log
