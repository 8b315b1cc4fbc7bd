#pragma once
// The archive library's part of the core's combined start-up: the starting
// thread's release nesting counter and the library's global use of
// "Kobrinth::Vexpak" (whose shutdown drops the library state).
//
// Call RegisterArchiveStartupHooks once, before Kobrinth::System::InitializeCore,
// on the starting thread.  Neither blocks nor fails.

namespace Kobrinth::Vexpak {

void RegisterArchiveStartupHooks();

// The module's second teardown entry: the state's shutdown plus the calling
// thread's compression scratch arena.
void ShutdownLibraryAndArena();

}  // namespace Kobrinth::Vexpak
