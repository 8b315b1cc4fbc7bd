#pragma once
// Splitting one caller's independent pieces of work (checking the digests of
// many blocks, for example) over the processors: the caller takes pieces
// itself and a small shared pool of threads ("Kobrinth Parallel Worker", "Parallel Worker" to the system, at
// most one fewer than the processors and no more than 7) takes the others.
//
// The pool starts on first use and its threads then sleep on a condition
// variable while nothing is asked (no polling); they are never stopped.
// The caller always works too, so a call finishes even when no pool thread
// is free (or none could be started, or in a forked child): work(i) runs
// exactly once for every i, in no particular order and on no particular
// thread.  Calls may come from any number of threads at once.  `work` must
// not throw.

#include <cstddef>
#include <functional>

namespace Kobrinth::Jobs {

// Runs work(i) for every i in [0, count) and returns when all have returned.
void ParallelFor(size_t count, const std::function<void(size_t)>& work);

// The pool threads a call may use besides the caller (0 on one processor).
size_t ParallelHelperCount();

}  // namespace Kobrinth::Jobs
