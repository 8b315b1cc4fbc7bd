#include "log/ThreadState.h"

#include <boost/thread/tss.hpp>

namespace crvn::log {
namespace {

// Never destroyed: threads may still log while static objects go away.
boost::thread_specific_ptr<ThreadState>& StateSlot() {
    static auto* slot = new boost::thread_specific_ptr<ThreadState>();
    return *slot;
}

// The thread that runs the static initialisation gets its state at once.
const bool gMainThreadState = (GetThreadState(), true);

}  // namespace

ThreadState* GetThreadState() {
    auto& slot = StateSlot();
    if (!slot.get()) {
        slot.reset(new ThreadState());
    }
    return slot.get();
}

namespace detail {
void ReleaseThreadState() { StateSlot().reset(); }
}  // namespace detail

}  // namespace crvn::log
