#include "archive/ArchiveHooks.h"

#include "archive/ArchiveWrite.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/FreeSpace.h"
#include "archive/NewFormatTables.h"
#include "archive/TableRepair.h"
#include "archive/WriteCacheBackup.h"

#include "archive/Archive.h"
#include "archive/Compression.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {
namespace {

// The writer's parts (archive writer, write-cache backup, free space, the
// stored-file reader over the data handlers); installing them also puts the
// archive creator and remover into KFileCreateFile and KFileRemoveFile.
bool RestoreBackupAtOpen(HKFILERecord* file, const char* path) {
  RestoreWriteCacheBackup(file, path);
  return true;
}

ArchiveHooks Defaults() {
  InstallArchiveWriter();
  return ArchiveHooks{WriteArchiveChanges, CreateWriteCacheBackup, RestoreBackupAtOpen,    DeleteWriteCacheBackup,
                      RebuildFreeSpace,    LoadNewFormatTables,    HandleVXPHeaderV3Error, HandleVXPHeaderError,
                      HandleLoadAndVerify, ReadStoredFileWhole};
}

ArchiveHooks g_hooks = Defaults();

}  // namespace

ArchiveHooks& GetArchiveHooks() { return g_hooks; }
void ResetArchiveHooks() { g_hooks = Defaults(); }

}  // namespace Kobrinth::Vexpak
