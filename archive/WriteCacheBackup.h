#pragma once
// The write-cache backup: before the first change to an archive, its header
// and everything from the first of "(attributes)", "(listfile)" and
// "(signature)" to the archive end are copied into "<archive path>.writeCacheBackup"
// (24-byte header of two (position u64, size u32) pairs, the two regions,
// the MD5 of all that).  A process that dies before the changes are saved
// leaves the backup behind; the next open of the archive writes it back.
//
// Positions in the backup are positions in the archive's file (the archive
// base included).  Every call blocks on file IO; failures are false results
// (the archive then simply has no protection, or is opened as it is).

#include <cstdint>
#include <string>

#include "archive/Archive.h"
#include "archive/FileHandle.h"
#include "core/File.h"

namespace Kobrinth::Vexpak {

inline constexpr uint32_t kBackupHeaderSize = 24;

std::string GetWriteCacheBackupPath(const char* archivePath);

// The archive has its own named file, is open for writing and has no
// pending changes yet.
bool CanBackUpWriteCache(Archive* archive);

// The header-relative start of the region the backup keeps: the lowest
// position of the three special files, or the archive end without them.
uint64_t ProtectedRegionStart(Archive* archive);

// Makes the backup (synced to disk before it returns true) and records in
// the archive which ranges were free then.  False (and no backup file) when
// it cannot be made.
bool CreateWriteCacheBackup(Archive* archive);

// Writes a valid backup of the file at archivePath back through a
// read-write open of its own, cuts the file to the end of region 2 and
// flushes; the backup is deleted when all of that succeeded, or when it is
// invalid (wrong size or MD5, or a region that starts past the archive's
// end: the regions were taken from inside it, and a save only grows it).  A backup that could not be applied stays.
// An open handle of the archive (may be null) is reopened afterwards so that
// it sees the restored file.  True when a backup was applied.
bool RestoreWriteCacheBackup(HKFILE openFile, const char* archivePath);

void DeleteWriteCacheBackup(const char* archivePath);

// Copies size bytes between two plain files (positions in the files).
bool CopyRange(Kobrinth::File::StreamRecord* source, uint64_t sourcePosition, Kobrinth::File::StreamRecord* destination,
               uint64_t destinationPosition, uint64_t size);
// MD5 of the first n bytes of a plain file.
bool HashFilePrefix(Kobrinth::File::StreamRecord* file, uint64_t n, uint8_t md5[16]);

// A test hook that names the steps of a save and of a restore ("backup
// synced", "magic cleared", "data flushed", "tables written", "header
// written", "flushed", "restore copied", "restore truncated"); null in
// normal use.  Called on the saving thread.
using SaveStepHook = void (*)(const char* step);
void SetSaveStepHook(SaveStepHook hook);
void SaveStep(const char* step);

}  // namespace Kobrinth::Vexpak
