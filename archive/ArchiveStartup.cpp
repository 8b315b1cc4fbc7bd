/*
 * Hands the core a set of hooks that create this thread's release nesting counter and take or give
 * back one use of the archive library's global state.
 */
#include "archive/ArchiveStartup.h"

#include "archive/Compression.h"
#include "archive/GlobalState.h"
#include "core/CoreStartup.h"

namespace Kobrinth::Vexpak {
namespace {

void InitThreadValues() { (void)GetReleaseNesting(); }  // makes the cell (0) on this thread
// The shutdown function goes along with the take, so the core can run it without knowing this
// library's types.
void TakeGlobalUse() { Kobrinth::System::TakeArchiveUse(ShutdownGlobalState); }
void GiveBackGlobalUse() { Kobrinth::System::GiveBackArchiveUse(); }

}  // namespace

void RegisterArchiveStartupHooks() {
  Kobrinth::System::StartupHooks hooks;
  hooks.threadValues = {InitThreadValues, nullptr};
  hooks.archiveGlobalUse = {TakeGlobalUse, GiveBackGlobalUse};
  Kobrinth::System::RegisterStartupHooks(hooks);
}

void ShutdownLibraryAndArena() {
  ShutdownGlobalState();
  System_KComp::ReleaseScratchArena();
}

}  // namespace Kobrinth::Vexpak
