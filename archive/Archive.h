#pragma once
// The archive object behind an HKARCHIVE: handle-table fields (serial,
// priority, handle, open count, mutex) and the archive's header copy, tables,
// names and pending-change state.
//
// The object is reachable by others only once its handle is returned; from
// then on the mutex guards the tables and state, the write mutex the next
// write position, reserved space and free ranges.  Nothing here blocks
// except the mutexes.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveHeader.h"
#include "archive/CoreServices.h"
#include "archive/FileEntry.h"
#include "archive/NameHashTable.h"

using HKARCHIVE = uint64_t;
struct HKFILERecord;

namespace Kobrinth::Vexpak {

class Archive;
struct Listfile;
struct SignatureKey;
struct BlockEntryTable;
struct HashEntryTable;

// One 16-byte entry of the classic hash table, as stored.
struct HashTableEntry {
  uint32_t hashA = 0xFFFFFFFF;
  uint32_t hashB = 0xFFFFFFFF;
  uint16_t locale = 0xFFFF;
  uint8_t platform = 0xFF;
  uint8_t reserved = 0xFF;
  uint32_t blockIndex = 0xFFFFFFFF;
};
static_assert(sizeof(HashTableEntry) == 16, "hash entries are 16 bytes");

inline constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFF;
inline constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFE;

// Parameters of an archive (kept in the archive, given to the creators).
struct KFileArchiveParams {
  uint32_t sectorSize = 16384;
  uint32_t unused = 0;
  uint8_t hashTableCompressed = 0;
  uint8_t newFormat = 0;
  int32_t rawChunkSize = 0;
  uint8_t setFileSize = 1;
  uint64_t minimumFileSize = 0;
};

// (name, block index) pairs of the archive, with the listfile's reference
// count and its complete flag.
struct KnownNames {
  std::vector<std::pair<const char*, uint32_t>> names;
  int32_t listfileRefs = 0;
  bool complete = false;
};

// Expected MD5s registered by name (names compared without letter case).
class SignatureRegistry {
 public:
  bool Set(const char* name, const uint8_t md5[16]);
  bool Get(const char* name, uint8_t md5[16]) const;
  void Remove(const char* name);

 private:
  static uint64_t Key(const char* name);
  Kobrinth::Util::NameHashTable table_;
};

using FlushCallback = bool (*)(Archive* archive);

class Archive {
 public:
  // Takes the next serial number (a process-wide counter from 0x80000000).
  explicit Archive(uint32_t priority);
  virtual ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Runs on the thread that released the last reference, with its release
  // nesting counter raised: writes pending changes through the flush
  // callback, gives back a view's parent reference, appends the archive log
  // record and deletes the object.
  virtual void TearDown();

  int32_t serial;
  uint32_t priority;
  HKARCHIVE handle = 0;
  int32_t slotIndex = -1;
  std::atomic<int32_t> openCount{0};
  uint32_t flags = 0;  // open flags of the archive (0x10: open for writing)
  Core::Mutex mutex;   // the archive's own recursive mutex

  HKFILERecord* file = nullptr;  // null for a directory archive
  HKARCHIVE parent = 0;          // a view's parent
  ArchiveHeader header;
  uint64_t archiveBase = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  KFileArchiveParams params;
  char name[1024] = {};
  std::string subPath;
  uint8_t attributeContent = 0;
  // New-format tables (NewFormatTables.h): in compact mode the hash-entry
  // table replaces the classic hash table; made briefly by a save.
  BlockEntryTable* betTable = nullptr;
  HashEntryTable* hetTable = nullptr;
  std::vector<FileEntry> fileEntries;
  std::vector<HashTableEntry> hashEntries;
  std::multimap<std::string, uint32_t> md5Index;  // key: the 16 MD5 bytes
  bool md5IndexBuilt = false;
  std::atomic<uint8_t> tablesLoaded{0};
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint32_t checksumFlags = 5;
  std::vector<uint16_t> compressionList{0x0002};
  uint32_t tag = 0;
  SignatureKey* signatureKey = nullptr;  // KFileSetArchiveSignatureKey (StrongSignature.h)
  FlushCallback flushCallback = nullptr;
  int32_t suspension = 0;
  Listfile* listfile = nullptr;
  KnownNames knownNames;
  std::vector<uint8_t> patchMetadata;
  bool patchMetadataLoaded = false;
  Core::Mutex patchMetadataMutex;
  uint64_t nextWritePosition = UINT64_MAX;
  uint64_t reservedSpace = 0;
  // Lock order: `mutex` first, then `writeMutex`, on every path.
  Core::Mutex writeMutex;
  std::multiset<std::pair<uint64_t, uint32_t>> freeRanges;
  SignatureRegistry fileSignatures;
  // Write-cache backup of pending changes (WriteCacheBackup.h): whether one
  // was made, where its protected region starts (header-relative) and the
  // ranges (position, length) that were free when it was made.  Guarded by
  // the write mutex.
  bool writeCacheBackupMade = false;
  uint64_t backupProtectedStart = 0;
  std::vector<std::pair<uint64_t, uint64_t>> backupFreeRanges;
  // Outcome of the flush callback run by the final release: -1 not run, 0
  // failed, 1 saved.
  int8_t saveResult = -1;
  // Saved checksum states of interrupted verifying reads (ChecksumLayer.h).
  std::vector<std::vector<uint8_t>> savedChecksumStates;
};

}  // namespace Kobrinth::Vexpak
