#pragma once
// The core's combined start-up: registers the core modules and creates the
// process-wide objects of the core, the archive library and the streaming
// downloader in one fixed order.  Each step's release runs at exit, in the
// reverse order, and every release gives the module registry a chance to
// shut down what became free.
//
// The core does not link the libraries above it: they install their steps
// with RegisterStartupHooks before the program calls InitializeCore (the
// program's start calls, in order: the archive library's and the streaming
// downloader's hook registration, then InitializeCore, before any other
// work).  A step nobody installed is skipped.  The core does its own part
// of steps 1 and 2 itself (the NullStream of core/PatchStream.h, the
// starting thread's values of core/ThreadValues.h) and by default runs the
// core channel log's module registration as step 13
// (Kobrinth::Log::RegisterModule / ReleaseModule); a log step installed
// here replaces that default.
//
// Single-threaded: call both functions before other threads start and after
// they have ended.  Neither blocks or fails.

namespace Kobrinth::System {

// One step of a neighbouring library: what it does at start-up and what it
// undoes at exit (either may be null).
struct StartupStep {
    void (*init)() = nullptr;
    void (*release)() = nullptr;
};

struct StartupHooks {
    // Archive library.
    StartupStep nullStream;        // 1: its empty patch byte source
    StartupStep threadValues;      // 2: the starting thread's per-thread integer, set to 0
    StartupStep archiveGlobalUse;  // 3: its global use of "Kobrinth::Vexpak"
    // Streaming downloader.
    StartupStep chunkBufferPool;  // 5: Init / Destroy of the chunk buffer pool
    StartupStep streamingStats;   // 8: counters zeroed, start time set / Reset
    StartupStep bitfieldFactory;  // 9: the local-bitfield factory
    // Crash reporter, log and process launcher.
    StartupStep crashTable;      // 12
    StartupStep logModule;       // 13: the "Kobrinth::Log" module (depends on "Kobrinth::Time")
    StartupStep launcherLookup;  // 15
};

// Merges the steps that are set into the process's hooks.  Call before
// InitializeCore.
void RegisterStartupHooks(const StartupHooks& hooks);

// Runs the start-up once (later calls do nothing) and registers
// FinalizeCore with the process's exit handlers.
void InitializeCore();

// Runs the releases in reverse order, once.  Runs at exit by itself; tests
// call it to watch the shutdown.
void FinalizeCore();

// The archive library's global use (step 3) as the core records it: a use
// of "Kobrinth::Vexpak" with shutdown as its shutdown function, depending on
// "Kobrinth::Memory", "Kobrinth::File", "Kobrinth::ThreadLocalStorage" and
// "System_Vexpak::IOStackManager", and "Kobrinth::ThreadLocalStorage" on
// "Kobrinth::Memory".  TakeArchiveUse is for the archive library's step.
void TakeArchiveUse(void (*shutdown)());
void GiveBackArchiveUse();

}  // namespace Kobrinth::System
