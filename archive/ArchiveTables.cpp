/*
 * Turns the hash and block tables of an archive file into memory and answers name lookups, block
 * reads and edits from them. A name hashes to a starting slot, linear probing finds its entry, and
 * that entry's block index selects the file entry. InitializeTables is the gate: lookups by name,
 * insertions and the MD5 index call it first, and it loads under the archive's recursive mutex
 * before setting tablesLoaded. While fileEntries is empty, block reads and edits go to betTable if
 * there is one. A view only passes the load on to its parent.
 */
#include "archive/ArchiveTables.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "archive/ArchiveHooks.h"
#include "archive/Compression.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "archive/HashString.h"
#include "archive/Listfile.h"
#include "archive/NewFormatTables.h"
#include "archive/LittleEndian.h"
#include "archive/StorageQuery.h"
#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kOpenStreamed = 0x20000;
// A compressed table may expand at most this much, and never past 256 MiB:
// the expected size of a hostile header must not size an allocation.
constexpr uint64_t kMaxTableExpansion = 4096;
constexpr uint64_t kMaxTableBytes = uint64_t(256) << 20;

// Zero is refused too: probing masks with count - 1, which for zero would be all ones.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// Drops the tables, leaves them unloaded and makes the failure visible.
bool FailLoad(Archive* a, const char* message, uint32_t code) {
  // The message is itself the format string, so a caller must pass one with a single %s for the
  // archive name.
  fprintf(stderr, message, a->name);
  DestroyNewFormatTables(a);
  // InitializeTables takes a non-empty hash table as a finished load, so a half-filled one left
  // here would make the next call succeed.
  ClearHashEntries(a);
  ClearFileEntries(a);
  a->tablesLoaded.store(0);
  if (code == KFILE_ERROR_NOT_LOCAL)
    Fail(code, "InitializeTables - not local");
  else
    Fail(code, "InitializeTables - KFILE_ERROR_INIT_TABLE - %s", a->name);
  return false;
}

// Stored size against the file, expected size against the stored one.
bool TableSizesSane(uint64_t position, uint64_t stored, uint64_t expected, uint64_t fileSize) {
  // The order of the tests keeps the subtraction from wrapping. With a file size of 1000 and a
  // position of 900, at most 100 stored bytes pass.
  if (stored == 0 || position > fileSize || stored > fileSize - position) return false;
  if (expected == stored) return true;
  // Only a compressed table gets here; one of equal size is already bounded by the file. 100
  // stored bytes may claim at most 409600 expanded ones. Stored sizes come from 32-bit values, so
  // the product cannot overflow.
  return expected <= kMaxTableBytes && expected <= stored * kMaxTableExpansion && expected <= UINT32_MAX;
}

// Equal sizes mean the table was stored plain, different sizes that it was compressed. The steps
// undo the save in reverse: the digest is checked on the bytes as stored, then they are
// unscrambled, then decompressed.
bool ReadClassicTable(Archive* a, std::vector<uint8_t>* destination, uint64_t stored, uint64_t expected,
                      uint64_t position, uint32_t key, const uint8_t* md5) {
  destination->assign(expected, 0);
  if (stored == expected) {
    if (!ReadAndVerify(a, destination->data(), position, uint32_t(stored), md5)) return false;
    UnscrambleBlock(destination->data(), expected, key);
    return true;
  }
  std::vector<uint8_t> scratch(stored);
  if (!ReadAndVerify(a, scratch.data(), position, uint32_t(stored), md5)) return false;
  UnscrambleBlock(scratch.data(), stored, key);
  // Remembered so that the next save compresses its tables as well (see MaybeCompress).
  a->params.hashTableCompressed = 1;
  uint32_t produced = uint32_t(expected);
  // The output must have exactly the expected length; a shorter one would leave zero bytes that
  // parse as valid-looking entries.
  return System_KComp::Decompress(destination->data(), &produced, scratch.data(), uint32_t(stored)) &&
         produced == expected;
}

// Table positions count from the archive header, while the stream counts from the start of the
// file, so the base is added.
bool LocalRange(Archive* a, uint64_t position, uint64_t size) {
  return IsRangeLocal(GetFileStream(a->file), a->archiveBase + position, size);
}

}  // namespace

uint32_t HashTableKey() {
  static const uint32_t key = HashString("(hash table)", HASH_TYPE_FILE_KEY);
  return key;
}
uint32_t BlockTableKey() {
  static const uint32_t key = HashString("(block table)", HASH_TYPE_FILE_KEY);
  return key;
}

// Swapping with an empty vector frees the memory; clear() would keep the capacity.
void ClearFileEntries(Archive* a) { std::vector<FileEntry>().swap(a->fileEntries); }
void ClearHashEntries(Archive* a) { std::vector<HashTableEntry>().swap(a->hashEntries); }

// hashCount must be a power of two, because lookups mask with the table size minus one.
void ResetTables(Archive* a, uint32_t hashCount) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  ClearFileEntries(a);
  a->hashEntries.assign(hashCount, HashTableEntry{});
  a->header.hashCount = hashCount;
  a->header.blockCount = 0;
  a->md5Index.clear();
  // With no blocks the empty index is already complete, so BuildMD5BlockMap has nothing to do.
  a->md5IndexBuilt = true;
  a->tablesLoaded.store(1);
}

bool ReadAndVerify(Archive* a, uint8_t* buffer, uint64_t position, uint32_t size, const uint8_t md5[16]) {
  if (!a->file) return false;
  uint32_t got = 0;
  // A short read is a failure: the rest of the buffer would be taken as table data.
  if (!KFileReadFileAt(a->file, buffer, position, size, &got) || got != size) return false;
  if (a->header.rawChunkSize < 1) return true;
  uint8_t digest[16];
  Kobrinth::MD5::Digest(digest, buffer, size);
  if (memcmp(digest, md5, 16) == 0) return true;
  // On a digest mismatch the repair hook gets the same buffer and the expected digest, and its
  // result becomes the answer. With repair disabled the mismatch is final.
  if (GetGlobalState().repairDisabled.load()) return false;
  return GetArchiveHooks().repairTableRegion(a, buffer, position, size, md5);
}

bool InitializeTables(Archive* a) {
  if (!a) return false;
  // The fast path without the lock. The flag is tested again below, since another thread may have
  // finished the load while this one waited for the mutex.
  if (a->tablesLoaded.load()) return true;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (a->parent) {
    // The reference taken here keeps the parent alive during its load. The view's mutex is held
    // while the parent's is taken, so code that needs both must lock the view first.
    Archive* p = GetArchivePtr(a->parent, true);
    bool ok = p && InitializeTables(p);
    if (p) ReleaseArchive(p);
    // The view mirrors the parent's result; after a failure its flag stays 0 and the next call
    // asks the parent again.
    a->tablesLoaded.store(ok ? 1 : 0);
    return ok;
  }
  // Tables in memory count as loaded even before the flag is set. A nested call on this thread
  // during the load, which the recursive mutex lets in, therefore returns here instead of loading
  // again.
  if (a->tablesLoaded.load() || !a->hashEntries.empty() || a->betTable) return true;
  const ArchiveHeader& h = a->header;
  if (h.hashCount == 0 || h.blockCount == 0)
    return FailLoad(a, "Unable to read archive hash/block table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
  const bool checkLocality = a->flags & kOpenStreamed;

  // True when 0x400 is set and 0x10, the writable bit, is clear: flags 0x400 give true, 0x410
  // false. A writable archive thus keeps the classic arrays, which insertion, removal and saving
  // work on.
  const bool compact = (a->flags & 0x410) == 0x400;
  bool newFormatLoaded = false;
  if (h.version >= 2 && compact && h.betTablePos && h.hetTablePos) {
    if (checkLocality &&
        (!LocalRange(a, h.betTablePos, h.betTableSize) || !LocalRange(a, h.hetTablePos, h.hetTableSize)))
      return FailLoad(a, "Unable to read archive hash/block table: \"%s\"\n", KFILE_ERROR_NOT_LOCAL);
    newFormatLoaded = GetArchiveHooks().loadNewFormatTables(a);
    if (!newFormatLoaded) {
      // Refused or unreadable: the classic tables describe the archive too.
      DestroyNewFormatTables(a);
      ClearHashEntries(a);
      ClearFileEntries(a);
    }
  }
  if (newFormatLoaded) {
    // New-format tables in place of the classic ones.
  } else {
    // UINT64_MAX from this call is refused below, before F is used as a bound.
    const uint64_t F = KFileGetFileSize(a->file);
    const uint64_t H = h.HashTablePosition(), B = h.BlockTablePosition(), E = h.extBlockTablePos;
    // The header's gap between the two tables gives the stored size, so the block table must
    // follow the hash table directly. Positions 0x1000 and 0x3000 give 8192 bytes; 512 slots also
    // need 8192, so that table is plain. The 32-bit cast keeps the gap right when the positions
    // lie on both sides of a 4 GiB boundary.
    const uint64_t hashStored = uint32_t(h.blockTablePos32 - h.hashTablePos32);
    // The block table ends where the extended table starts or, without one, at the end of the
    // archive.
    const uint64_t blockEnd32 = E ? uint32_t(E) : uint32_t(h.archiveSize64);
    const uint64_t blockStored = uint32_t(blockEnd32 - h.blockTablePos32);
    const uint64_t hashExpected = uint64_t(h.hashCount) * 16, blockExpected = uint64_t(h.blockCount) * 16;
    const uint64_t extSize = uint64_t(h.blockCount) * 2;
    if (checkLocality) {
      if (!LocalRange(a, H, hashStored) || !LocalRange(a, B, blockStored) || (E && !LocalRange(a, E, extSize)))
        return FailLoad(a, "Unable to read archive hash/block table: \"%s\"\n", KFILE_ERROR_NOT_LOCAL);
    }
    // Everything is checked against the file before anything is allocated.
    if (F == UINT64_MAX || !IsPowerOfTwo(h.hashCount) || !TableSizesSane(H, hashStored, hashExpected, F))
      return FailLoad(a, "Unable to read archive hash table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
    if (!TableSizesSane(B, blockStored, blockExpected, F))
      return FailLoad(a, "Unable to read archive block table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
    if (E && (E > F || extSize > F - E))
      return FailLoad(a, "Unable to read extended block table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);

    std::vector<uint8_t> bytes;
    if (!ReadClassicTable(a, &bytes, hashStored, hashExpected, H, HashTableKey(), h.hashTableMD5))
      return FailLoad(a, "Unable to read archive hash table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
    a->hashEntries.resize(h.hashCount);
    for (uint32_t i = 0; i < h.hashCount; ++i) {
      const uint8_t* p = bytes.data() + 16 * size_t(i);
      HashTableEntry& e = a->hashEntries[i];
      e.hashA = Get32(p);
      e.hashB = Get32(p + 4);
      e.locale = uint16_t(p[8] | (p[9] << 8));
      e.platform = p[10];
      // The byte at offset 11 is not carried over from the file.
      e.reserved = 0;
      e.blockIndex = Get32(p + 12);
      if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= h.blockCount)
        return FailLoad(a, "Unable to read archive hash table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
    }
    if (!ReadClassicTable(a, &bytes, blockStored, blockExpected, B, BlockTableKey(), h.blockTableMD5))
      return FailLoad(a, "Unable to read archive block table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
    a->fileEntries.assign(h.blockCount, FileEntry{});
    for (uint32_t i = 0; i < h.blockCount; ++i) {
      const uint8_t* p = bytes.data() + 16 * size_t(i);
      FileEntry& e = a->fileEntries[i];
      // Only the low 32 bits of the position are known at this point; the extended table adds the
      // rest.
      e.position = Get32(p);
      e.compressedSize = Get32(p + 4);
      e.fileSize = Get32(p + 8);
      e.flags = Get32(p + 12);
    }
    if (E) {
      bytes.assign(extSize, 0);
      if (!ReadAndVerify(a, bytes.data(), E, uint32_t(extSize), h.extBlockTableMD5))
        return FailLoad(a, "Unable to read extended block table: \"%s\"\n", KFILE_ERROR_INIT_TABLE);
      // Each block has a 16-bit high part. A low part of 0x1000 with a high part of 2 gives
      // position 0x200001000.
      for (uint32_t i = 0; i < h.blockCount; ++i)
        a->fileEntries[i].position += uint64_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)) << 32;
    }
    // Compact tables asked for: made from the classic ones (which stay
    // when that fails).
    if (compact) ConvertToCompactTables(a);
  }
  // Missing attributes are reported but do not fail the load: names and positions are usable
  // without them.
  if (!GetGlobalState().attributesDisabled.load() && !LoadAttributes(a, checkLocality))
    fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", a->name);
  a->md5IndexBuilt = false;
  // Set last, because callers that test the flag without the lock go straight on to the tables.
  a->tablesLoaded.store(1);
  return true;
}

// Walks the probe sequence until an entry fits the name, locale and platform exactly. With
// fallback allowed it also remembers neutral entries (locale or platform 0), a later one replacing
// an earlier one. For archive locale 0x409 and equal platforms, an entry with locale 0 is returned
// only if no 0x409 entry turns up further along.
int32_t FindHashEntry(Archive* a, const char* name, bool allowFallback) {
  if (!InitializeTables(a)) return -1;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  const uint32_t n = uint32_t(a->hashEntries.size());
  if (n == 0) return -1;
  const uint32_t mask = n - 1;
  const uint32_t start = HashString(name, HASH_TYPE_TABLE_OFFSET) & mask;
  // An empty first slot proves the name absent and saves the two name hashes.
  if (a->hashEntries[start].blockIndex == kHashEntryEmpty) return -1;
  const uint32_t A = HashString(name, HASH_TYPE_NAME_A), B = HashString(name, HASH_TYPE_NAME_B);
  int32_t best = -1;
  uint32_t i = start;
  do {
    const HashTableEntry& e = a->hashEntries[i];
    // Deleted slots never match but do not end the walk, since entries placed before the deletion
    // may lie behind them.
    if (e.hashA == A && e.hashB == B && e.blockIndex != kHashEntryDeleted) {
      if (e.locale == a->locale && e.platform == a->platform) return int32_t(i);
      if (allowFallback && (e.locale == 0 || e.locale == a->locale) && (e.platform == 0 || e.platform == a->platform))
        best = int32_t(i);
    }
    // The comparison with start ends the walk in a table without any empty slot.
    i = (i + 1) & mask;
  } while (i != start && a->hashEntries[i].blockIndex != kHashEntryEmpty);
  return best;
}

bool FindHashEntry(Archive* a, const char* name, int32_t* index) {
  int32_t i = FindHashEntry(a, name, true);
  if (i < 0) return false;
  *index = i;
  return true;
}

// Does not load the tables, so the caller must have done that. The block-entry table is asked only
// while there are no file entries; an index past a non-empty array fails and leaves *out
// untouched.
bool ReadBlockEntry(Archive* a, uint32_t blockIndex, FileEntry* out) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (blockIndex < a->fileEntries.size()) {
    *out = a->fileEntries[blockIndex];
    return true;
  }
  return a->fileEntries.empty() && a->betTable && a->betTable->GetFullEntry(blockIndex, out);
}

FileEntry GetBlockEntry(Archive* a, uint32_t blockIndex) {
  FileEntry e;
  if (!ReadBlockEntry(a, blockIndex, &e)) e = FileEntry{};
  return e;
}

uint32_t BlockCount(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!a->fileEntries.empty() || !a->betTable) return uint32_t(a->fileEntries.size());
  return a->betTable->count;
}

// An index outside the tables is ignored without a report. The mask 0x1F joins the bits 1, 2, 4, 8
// and 16 that the setters below pass one at a time.
void SetBlockEntry(Archive* a, uint32_t blockIndex, const FileEntry& entry) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (blockIndex < a->fileEntries.size()) {
    a->fileEntries[blockIndex] = entry;
  } else if (a->fileEntries.empty() && a->betTable && a->betTable->SetEntry(blockIndex, entry)) {
    a->betTable->SetAttributes(blockIndex, entry, 0x1F);
  }
}

// Sets one attribute of block `block` (which: the BlockEntryTable attribute bit).
#define KOB_SET_FIELD(block, which, statement)          \
  do {                                                  \
    std::lock_guard<Core::Mutex> guard(a->mutex);       \
    if ((block) < a->fileEntries.size()) {              \
      FileEntry& e = a->fileEntries[block];             \
      statement;                                        \
    } else if (a->fileEntries.empty() && a->betTable) { \
      FileEntry e;                                      \
      statement;                                        \
      a->betTable->SetAttributes(block, e, which);      \
    }                                                   \
  } while (0)

// With a block-entry table the macro fills this one field of a temporary entry and passes only its
// bit, here 2, to say which field counts.
void SetFileTimeAttribute(Archive* a, uint32_t block, uint64_t time) { KOB_SET_FIELD(block, 2, e.fileTime = time); }
void SetFileMD5Attribute(Archive* a, uint32_t block, const uint8_t md5[16]) {
  KOB_SET_FIELD(block, 4, memcpy(e.md5, md5, 16));
}
void SetFileCRCAttribute(Archive* a, uint32_t block, uint32_t crc) { KOB_SET_FIELD(block, 1, e.crc32 = crc); }
void SetSignatureFlag(Archive* a, uint32_t block, bool value) { KOB_SET_FIELD(block, 16, e.signatureFlag = value); }
void SetDeltaFlag(Archive* a, uint32_t block, bool value) { KOB_SET_FIELD(block, 8, e.deltaFlag = value); }
#undef KOB_SET_FIELD

bool GetSignatureFlag(Archive* a, uint32_t block) { return GetBlockEntry(a, block).signatureFlag != 0; }

int64_t GetFilePosition(Archive* a, const char* name) {
  uint32_t block = 0;
  FileEntry e;
  if (!FindBlockIndex(a, name, true, &block) || !ReadBlockEntry(a, block, &e)) return kPositionNotFound;
  return int64_t(e.position);
}

namespace {
// Probes like FindHashEntry but accepts the first empty or deleted slot; the comparison covers
// both because the two markers are the highest index values. With 8 slots and start 6 it tries 6,
// 7, 0, 1 and so on, and the counter ends the walk in a full table.
int32_t FreeSlotFor(const std::vector<HashTableEntry>& table, const char* name) {
  const uint32_t n = uint32_t(table.size());
  if (n == 0) return -1;
  uint32_t i = HashString(name, HASH_TYPE_TABLE_OFFSET) & (n - 1);
  for (uint32_t k = 0; k < n; ++k, i = (i + 1) & (n - 1))
    if (table[i].blockIndex >= kHashEntryDeleted) return int32_t(i);
  return -1;
}
}  // namespace

// Does not look for an existing entry of the same name; a second insertion takes another slot and
// another block.
bool InsertHashEntry(Archive* a, const char* name, const FileEntry& entry, uint32_t* blockIndex) {
  if (!InitializeTables(a)) return false;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  int32_t slot = FreeSlotFor(a->hashEntries, name);
  if (slot < 0) {
    uint32_t n = uint32_t(a->hashEntries.size());
    // 4096 slots grow to 65536 at once, 65536 to 131072. The large minimum keeps small tables from
    // being rebuilt again and again.
    uint32_t newCount = std::max<uint32_t>(2 * n, 65536);
    if (newCount >= 1048576) fprintf(stderr, "KFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    if (ResizeHashTable(a, newCount)) slot = FreeSlotFor(a->hashEntries, name);
    if (slot < 0) {
      fprintf(stderr, "KFileCreateFile: unable to insert an entry into the hash table!\n");
      return false;
    }
  }
  // The reference is taken only after a possible resize, which swaps in a different array.
  HashTableEntry& e = a->hashEntries[size_t(slot)];
  e.hashA = HashString(name, HASH_TYPE_NAME_A);
  e.hashB = HashString(name, HASH_TYPE_NAME_B);
  e.locale = a->locale;
  e.platform = a->platform;
  e.reserved = 0;
  // Read before the entry is appended, so it is the index that entry will get.
  e.blockIndex = uint32_t(a->fileEntries.size());
  a->fileEntries.push_back(entry);
  a->header.blockCount = uint32_t(a->fileEntries.size());
  if (blockIndex) *blockIndex = e.blockIndex;
  return true;
}

// An entry holds two name hashes but not the one that picks its first slot, so entries can be
// moved only if their names are known. The names are hashed and sorted by (B, A), and each used
// entry finds its name by binary search.
bool ResizeHashTable(Archive* a, uint32_t newCount) {
  if (!IsPowerOfTwo(newCount)) return false;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!AcquireListfile(a)) {
    // The release is made even when acquiring failed, as on the other ways out below.
    ReleaseListfile(a);
    return false;
  }
  std::vector<std::tuple<uint32_t, uint32_t, const char*>> triples;  // (B, A, name)
  for (const auto& [name, block] : a->knownNames.names)
    if (name) triples.emplace_back(HashString(name, HASH_TYPE_NAME_B), HashString(name, HASH_TYPE_NAME_A), name);
  std::sort(triples.begin(), triples.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  // Built aside and swapped in at the end, which is what leaves the old table intact on failure.
  std::vector<HashTableEntry> table(newCount);
  for (const HashTableEntry& old : a->hashEntries) {
    // Deleted markers are not carried over, so probe sequences get shorter.
    if (old.blockIndex >= kHashEntryDeleted) continue;
    auto it = std::lower_bound(triples.begin(), triples.end(), std::make_pair(old.hashB, old.hashA),
                               [](const auto& t, const std::pair<uint32_t, uint32_t>& k) {
                                 return std::tie(std::get<0>(t), std::get<1>(t)) < std::tie(k.first, k.second);
                               });
    if (it == triples.end() || std::get<0>(*it) != old.hashB || std::get<1>(*it) != old.hashA) {
      ReleaseListfile(a);
      return false;
    }
    // Fails when newCount has fewer slots than there are used entries. Variants of one name in
    // several locales find the same name and each take a slot of their own.
    int32_t slot = FreeSlotFor(table, std::get<2>(*it));
    if (slot < 0) {
      ReleaseListfile(a);
      return false;
    }
    // Block index, locale and platform stay as they were; a resize never renumbers blocks.
    table[size_t(slot)] = old;
  }
  a->hashEntries.swap(table);
  a->header.hashCount = newCount;
  ReleaseListfile(a);
  return true;
}

void BuildMD5BlockMap(Archive* a) {
  if (!InitializeTables(a)) return;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (a->md5IndexBuilt || !a->md5Index.empty()) return;
  const uint32_t n = BlockCount(a);
  for (uint32_t i = 0; i < n; ++i) {
    const FileEntry e = GetBlockEntry(a, i);
    // The length is given explicitly because a digest may contain zero bytes.
    a->md5Index.emplace(std::string(reinterpret_cast<const char*>(e.md5), 16), i);
  }
  a->md5IndexBuilt = true;
}

}  // namespace Kobrinth::Vexpak

// The handle comes back without a reference: the lock ends with the return, so the archive can be
// closed before the caller uses it.
HKARCHIVE KFileFindOpenArchive(const char* path, const char* subPath) {
  using namespace Kobrinth::Vexpak;
  if (!path) return 0;
  const char* wanted = subPath ? subPath : "";
  GlobalState& state = GetGlobalState();
  for (auto& slot : state.slots) {
    HKARCHIVE h = slot.handle.load();
    if (!h) continue;
    ArchiveLock lock(h, false);
    Archive* a = lock.Get();
    if (a && strcasecmp(a->name, path) == 0 && strcasecmp(a->subPath.c_str(), wanted) == 0) return h;
  }
  return 0;
}

HKARCHIVE KFileFindOpenArchive(const char* path) { return KFileFindOpenArchive(path, ""); }
