/*
 * Brings the core up in a fixed series of steps and takes it down in the opposite order.
 * InitializeCore runs the steps, which take module uses, record dependencies or call installed
 * hooks, and stores their releases in one array; FinalizeCore empties that array from the end.
 * Hooks are merged into a shared table that InitializeCore reads as it goes, so a hook registered
 * after its step has run has no effect.
 */
#include "core/CoreStartup.h"

#include <cstdlib>

#include "core/ChannelLog.h"
#include "core/FileLayer.h"
#include "core/Inode.h"
#include "core/Memory.h"
#include "core/Module.h"
#include "core/PatchStream.h"
#include "core/Thread.h"
#include "core/ThreadValues.h"

namespace Kobrinth::System {
namespace {

constexpr const char* kFile = "Kobrinth::File";
constexpr const char* kMemory = "Kobrinth::Memory";
constexpr const char* kThread = "Kobrinth::Thread";
constexpr const char* kTls = "Kobrinth::ThreadLocalStorage";
constexpr const char* kVexpak = "Kobrinth::Vexpak";

// Step 13 registers the core channel log's module unless a caller installs
// another log step.
StartupHooks MakeDefaultHooks() {
    StartupHooks hooks;
    hooks.logModule = {&Kobrinth::Log::RegisterModule, &Kobrinth::Log::ReleaseModule};
    return hooks;
}
StartupHooks g_hooks = MakeDefaultHooks();
bool g_initialized = false;
bool g_finalized = false;

// Releases in order of their steps; run backwards at exit.
constexpr int kMaxReleases = 32;
void (*g_releases[kMaxReleases])();
int g_releaseCount = 0;

// A null release takes no slot. InitializeCore stores at most 17 releases (nine hook steps and
// eight of the core's own), which fits the 32 slots; a release that found the array full would be
// dropped.
void AtExit(void (*release)()) {
    if (release && g_releaseCount < kMaxReleases) g_releases[g_releaseCount++] = release;
}

void Run(const StartupStep& step) {
    if (step.init) step.init();
    AtExit(step.release);
}

// Each pointer is merged by itself, and a null one keeps what was there. A log step must therefore
// bring both functions to replace the default pair; with init alone, the default ReleaseModule
// would still run at exit.
void Merge(StartupStep& into, const StartupStep& from) {
    if (from.init) into.init = from.init;
    if (from.release) into.release = from.release;
}

void ReleaseFile() { GiveBackUse(kFile); }
void ReleaseInode() { GiveBackUse("Kobrinth::Inode"); }
void ReleaseMemory() { GiveBackUse(kMemory); }
void ReleaseThread() { GiveBackUse(kThread); }
void ReleaseTls() { GiveBackUse(kTls); }

Kobrinth::Using::GlobalUse* g_globalUse = nullptr;
void ReleaseGlobalUse() {
    delete g_globalUse;
    g_globalUse = nullptr;
}

void RunFinalize() { FinalizeCore(); }

}  // namespace

void RegisterStartupHooks(const StartupHooks& hooks) {
    Merge(g_hooks.nullStream, hooks.nullStream);
    Merge(g_hooks.threadValues, hooks.threadValues);
    Merge(g_hooks.archiveGlobalUse, hooks.archiveGlobalUse);
    Merge(g_hooks.chunkBufferPool, hooks.chunkBufferPool);
    Merge(g_hooks.streamingStats, hooks.streamingStats);
    Merge(g_hooks.bitfieldFactory, hooks.bitfieldFactory);
    Merge(g_hooks.crashTable, hooks.crashTable);
    Merge(g_hooks.logModule, hooks.logModule);
    Merge(g_hooks.launcherLookup, hooks.launcherLookup);
}

void TakeArchiveUse(void (*shutdown)()) {
    TakeUse(kVexpak);
    SetModuleShutdown(kVexpak, shutdown);
    AddModuleDependency(kVexpak, kMemory);
    AddModuleDependency(kVexpak, kFile);
    AddModuleDependency(kVexpak, kTls);
    AddModuleDependency(kVexpak, "System_Vexpak::IOStackManager");
    AddModuleDependency(kTls, kMemory);
}

void GiveBackArchiveUse() { GiveBackUse(kVexpak); }

void InitializeCore() {
    if (g_initialized) return;
    // Set before the first step, so a call made from inside a hook returns at once instead of
    // starting the steps again.
    g_initialized = true;

    Kobrinth::Patch::ConstructNullStream();  // 1
    Run(g_hooks.nullStream);
    // 2: the starting thread's integer, set to 0, and its flag (false).
    if (int32_t* value = Kobrinth::Vexpak::ThreadValues::Integer()) *value = 0;
    (void)Kobrinth::Vexpak::ThreadValues::Flag();
    Run(g_hooks.threadValues);
    Run(g_hooks.archiveGlobalUse);  // 3
    TakeUse(kFile);                 // 4: plain file use
    AtExit(&ReleaseFile);
    Run(g_hooks.chunkBufferPool);  // 5
    // 6: the core's empty ordered container has no users in this program.
    TakeUse(kFile);  // 7: second plain file use
    AtExit(&ReleaseFile);
    Run(g_hooks.streamingStats);          // 8
    Run(g_hooks.bitfieldFactory);         // 9
    Kobrinth::Inode::InitializeModule();  // 10
    AtExit(&ReleaseInode);
    // Each of the three TakeUse calls for this module is matched by its own ReleaseFile entry.
    TakeUse(kFile);  // 11: the file API's use
    SetModuleShutdown(kFile, &Kobrinth::File::ShutdownModule);
    AddModuleDependency(kFile, kMemory);
    AddModuleDependency(kFile, kTls);
    AtExit(&ReleaseFile);
    Run(g_hooks.crashTable);  // 12
    Run(g_hooks.logModule);   // 13
    TakeUse(kMemory);         // 14
    SetModuleShutdown(kMemory, &Kobrinth::Memory::ShutdownModule);
    AtExit(&ReleaseMemory);
    Run(g_hooks.launcherLookup);  // 15
    TakeUse(kThread);             // 16
    AddModuleDependency(kThread, kMemory);
    AddModuleDependency(kTls, kThread);
    Kobrinth::Thread::GetCurrent();  // creates the thread registry with "Main"
    AtExit(&ReleaseThread);
    TakeUse(kTls);  // 17
    AtExit(&ReleaseTls);
    g_globalUse = new Kobrinth::Using::GlobalUse;  // 18
    AtExit(&ReleaseGlobalUse);

    // Exit handlers run in reverse order of registration, so registering last makes the releases
    // run before handlers that the steps themselves registered.
    std::atexit(&RunFinalize);
}

void FinalizeCore() {
    if (!g_initialized || g_finalized) return;
    // Set first, so the exit handler does nothing after an explicit call. Each entry is popped
    // before it runs, and g_initialized stays true, so the core cannot be started a second time.
    g_finalized = true;
    while (g_releaseCount > 0) g_releases[--g_releaseCount]();
}

}  // namespace Kobrinth::System
