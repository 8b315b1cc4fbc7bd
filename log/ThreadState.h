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

// A thread-local slot for a heap object of the thread: the object is freed
// when the thread ends, and `gone` tells a use after that (while other
// thread-local objects go away) not to touch the slot.  One slot per type.
template <typename T>
struct ThreadOwned {
    T* object = nullptr;
    ~ThreadOwned() {
        delete object;
        object = nullptr;
        gone = true;
    }
    static thread_local bool gone;
};
template <typename T>
thread_local bool ThreadOwned<T>::gone = false;
}  // namespace detail

}  // namespace crvn::log
