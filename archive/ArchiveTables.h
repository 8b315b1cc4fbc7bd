#pragma once
// The classic hash and block tables of an archive: lookup, insertion and
// growth of the hash table, block-entry copies and attribute setters, and
// the loading of the tables from the archive file (InitializeTables).
//
// Lookups and loads take the archive's recursive mutex; a caller that holds
// it may call them.  They block while the archive file is read.  A failed
// load returns false with the last error set (2100 when a range is not
// local, 2200 otherwise) and a report; the tables stay unloaded, so the next
// call tries again.

#include <cstdint>

#include "archive/Archive.h"

namespace Kobrinth::Vexpak {

// The two fixed scramble keys of the tables.
uint32_t HashTableKey();
uint32_t BlockTableKey();

// Index into the hash table, or -1 (also when the tables cannot be loaded).
int32_t FindHashEntry(Archive* archive, const char* name, bool allowFallback);
bool FindHashEntry(Archive* archive, const char* name, int32_t* index);

// A copy of block i's entry (a zero entry for an index past the table).
// Compact archives answer from their block-entry table with the attribute
// arrays they keep.
FileEntry GetBlockEntry(Archive* archive, uint32_t blockIndex);
// The same; false for an index past the table.
bool ReadBlockEntry(Archive* archive, uint32_t blockIndex, FileEntry* out);
// Number of blocks in memory (file entries or the block-entry table).
uint32_t BlockCount(Archive* archive);
void SetBlockEntry(Archive* archive, uint32_t blockIndex, const FileEntry& entry);

void SetFileTimeAttribute(Archive* archive, uint32_t block, uint64_t time);
void SetFileMD5Attribute(Archive* archive, uint32_t block, const uint8_t md5[16]);
void SetFileCRCAttribute(Archive* archive, uint32_t block, uint32_t crc);
void SetSignatureFlag(Archive* archive, uint32_t block, bool value);
bool GetSignatureFlag(Archive* archive, uint32_t block);
void SetDeltaFlag(Archive* archive, uint32_t block, bool value);

inline constexpr int64_t kPositionNotFound = 0x7FFFFFFFFFFFFFFF;
int64_t GetFilePosition(Archive* archive, const char* name);

// Puts the name into the first free slot of its probe sequence with the
// archive's locale and platform and appends the entry as block blockIndex;
// grows the table when it is full.  False when no slot can be had.
bool InsertHashEntry(Archive* archive, const char* name, const FileEntry& entry, uint32_t* blockIndex);
// Rebuilds the hash table with newCount (a power of two) slots from the
// known names; false (table unchanged) when a used entry has no known name.
bool ResizeHashTable(Archive* archive, uint32_t newCount);

void ClearFileEntries(Archive* archive);
void ClearHashEntries(Archive* archive);

// An empty archive of hashCount empty slots and no blocks, loaded.
void ResetTables(Archive* archive, uint32_t hashCount);
// Loads the tables once; true when they are in memory.
bool InitializeTables(Archive* archive);

// Reads size bytes at the header-relative position through the archive's
// file and, when the header's raw chunk size is at least 1, checks their MD5.
bool ReadAndVerify(Archive* archive, uint8_t* buffer, uint64_t position, uint32_t size, const uint8_t md5[16]);

// Fills the MD5 index once per load.
void BuildMD5BlockMap(Archive* archive);

}  // namespace Kobrinth::Vexpak

// The first open archive with this path and view sub-path (both compared
// without ASCII letter case), or 0.
HKARCHIVE KFileFindOpenArchive(const char* path, const char* subPath);
HKARCHIVE KFileFindOpenArchive(const char* path);
