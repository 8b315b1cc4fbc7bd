/*
 * Registers the archive and storage start-up steps before it initialises the core, once per
 * process; a concurrent caller waits until that is done.
 */
#include "bootstrapper/ProgramEntry.h"

#include <mutex>

#include "archive/ArchiveStartup.h"
#include "core/CoreStartup.h"
#include "streaming/StorageStartup.h"

namespace Bootstrapper {

void InitializeProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    Kobrinth::Vexpak::RegisterArchiveStartupHooks();
    Kobrinth::Storage::RegisterStorageStartup();
    Kobrinth::System::InitializeCore();
  });
}

}  // namespace Bootstrapper
