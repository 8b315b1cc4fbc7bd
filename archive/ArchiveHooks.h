#pragma once
// The points where the reading side of the library hands work to other
// parts: writing archive changes, the write-cache backup, the free-space map,
// the new-format tables, repair of damaged header and table ranges, and the
// reading of stored files.  Each hook is one function pointer; the defaults
// are the archive writer's (ArchiveWrite.h, WriteCacheBackup.h, FreeSpace.h)
// and, for the parts not built, a clear "not available" answer.
//
// Install hooks at start-up, before archives are opened; the record is read
// without a lock afterwards.  Hooks run on the caller's thread.

#include <cstdint>
#include <vector>

struct HKFILERecord;

namespace Kobrinth::Vexpak {

class Archive;

struct ArchiveHooks {
  // The flush callback of a writable archive.  Default: WriteArchiveChanges.
  bool (*writeArchiveChanges)(Archive* archive);
  // Made when an archive is created.  Default: CreateWriteCacheBackup.
  bool (*createWriteCacheBackup)(Archive* archive);
  // At an open by path, before the header is read (file may be null).
  // Default: RestoreWriteCacheBackup, true.
  bool (*restoreWriteCacheBackup)(HKFILERecord* file, const char* path);
  // After a save that succeeded.  Default: DeleteWriteCacheBackup.
  void (*deleteWriteCacheBackup)(const char* path);
  // The free ranges after the write position was computed.  Default: RebuildFreeSpace.
  bool (*rebuildFreeSpace)(Archive* archive);
  // Loads the new-format tables; false makes the loader use the classic ones.
  // Default: LoadNewFormatTables.
  bool (*loadNewFormatTables)(Archive* archive);
  // Repair of a format-3 header whose MD5 fails, and of an unreadable header
  // in no-scan mode; true when the range was fetched again.  Defaults:
  // HandleVXPHeaderV3Error, HandleVXPHeaderError (TableRepair.h).
  bool (*repairHeaderV3)(HKFILERecord* file, uint8_t* buffer, uint64_t position, uint32_t length);
  bool (*repairHeader)(HKFILERecord* file, uint64_t position, uint32_t length);
  // Repair of a table region whose MD5 fails: reads it again into buffer and
  // checks it; true when it now matches.  Default: HandleLoadAndVerify.
  bool (*repairTableRegion)(Archive* archive, uint8_t* buffer, uint64_t position, uint32_t size,
                            const uint8_t expectedMD5[16]);
  // Reads the whole content of a stored file of the archive (entry given).
  // Default: through the data handlers (ReadStoredFileWhole).
  bool (*readStoredFile)(Archive* archive, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out);
};

// The installed hooks (the defaults until replaced).
ArchiveHooks& GetArchiveHooks();
// Puts every default back.
void ResetArchiveHooks();

}  // namespace Kobrinth::Vexpak
