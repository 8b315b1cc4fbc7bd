/*
 * Reads the archive's own bookkeeping files, which hold the name list, per-block attributes and
 * patch metadata, into memory. AcquireListfile counts references; the first one loads the listfile
 * and matches its names against the hash table or the newer tables, and ReleaseListfile drops the
 * matched names with the last. Listfile names are pointers into its text blocks, so the blocks
 * must outlive them. LookupStoredName and LoadStoredFile let callers tell a missing file from one
 * that cannot be read.
 */
#include "archive/Listfile.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>

#include "archive/ArchiveHooks.h"
#include "archive/ArchiveTables.h"
#include "archive/NewFormatTables.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "archive/HashString.h"
#include "archive/LittleEndian.h"
#include "archive/StorageQuery.h"
#include "core/StringFunctors.h"

namespace Kobrinth::Vexpak {
namespace {

// A listfile larger than this is not taken into memory.
constexpr uint64_t kMaxListfileSize = uint64_t(64) << 20;
constexpr uint64_t kMaxPatchMetadataSize = uint64_t(16) << 20;

// Known names by name ignoring case, then by block (a null name first).
using KnownNameLess = Kobrinth::String::PairLessNoCase;

}  // namespace

Listfile* CreateListfile() { return new Listfile; }
void DestroyListfile(Listfile* listfile) { delete listfile; }

// Cuts the text in place and stores pointers into it, so text must belong to one of the listfile's
// blocks. In "a\r\nb\n" both bytes of the first line end become NUL, "a" is stored and the next
// name starts at index 3.
void SplitListfileText(Listfile* listfile, char* text, uint32_t size) {
  uint32_t lineStart = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    bool crlf = text[i] == '\r' && i + 1 < size && text[i + 1] == '\n';
    text[i] = 0;
    if (crlf) text[++i] = 0;
    listfile->names.push_back(text + lineStart);
    lineStart = i + 1;
  }
}

void SetListfileText(Listfile* listfile, const char* bytes, uint32_t size) {
  // The names point into the blocks, so both are cleared together.
  listfile->names.clear();
  listfile->blocks.clear();
  ListfileTextBlock block;
  // The extra zeroed byte terminates the text.
  block.bytes.reset(new char[size_t(size) + 1]());
  block.size = size + 1;
  // Marked full, so AddListfileName never appends to a block of loaded text.
  block.used = size + 1;
  if (size) memcpy(block.bytes.get(), bytes, size);
  char* text = block.bytes.get();
  listfile->blocks.push_back(std::move(block));
  SplitListfileText(listfile, text, size);
}

const char* AddListfileName(Listfile* listfile, const char* name) {
  size_t length = strlen(name);
  // Matches the strict room test below: a name that passes here fits a fresh block.
  if (length + 1 >= kListfileTextBlockSize) return nullptr;
  ListfileTextBlock* target = nullptr;
  for (auto& b : listfile->blocks)
    if (b.size == kListfileTextBlockSize && b.size - b.used > length + 1) {
      target = &b;
      break;
    }
  if (!target) {
    ListfileTextBlock block;
    block.bytes.reset(new char[kListfileTextBlockSize]());
    block.size = kListfileTextBlockSize;
    listfile->blocks.push_back(std::move(block));
    target = &listfile->blocks.back();
  }
  char* copy = target->bytes.get() + target->used;
  memcpy(copy, name, length + 1);
  target->used += uint32_t(length + 1);
  listfile->names.push_back(copy);
  return copy;
}

// Returns 0 when the name has no block in use, 4 for a deletion mark and 1 for a stored file.
// blockIndex is written only for 4 and 1.
int LookupStoredName(Archive* a, const char* name, uint32_t* blockIndex) {
  uint32_t block = 0;
  FileEntry e;
  if (!FindBlockIndex(a, name, true, &block) || !ReadBlockEntry(a, block, &e)) return 0;
  if (!(e.flags & KFILE_BLOCK_IN_USE)) return 0;
  *blockIndex = block;
  return (e.flags & KFILE_BLOCK_DELETION_MARK) ? 4 : 1;
}

bool LoadStoredFile(Archive* a, const char* name, uint64_t maxSize, std::vector<uint8_t>* out, int* kind) {
  uint32_t block = 0;
  int k = LookupStoredName(a, name, &block);
  if (kind) *kind = k;
  if (k != 1) return false;
  return GetArchiveHooks().readStoredFile(a, block, maxSize, out);
}

bool LoadListfile(Listfile* listfile, HKARCHIVE handle) {
  ArchiveLock lock(handle);
  Archive* a = lock.Get();
  if (!a) return false;
  std::vector<uint8_t> bytes;
  int kind = 0;
  // An archive without a listfile, or with one marked deleted, counts as success and leaves the
  // list empty; only a failed read of an existing one is an error.
  if (!LoadStoredFile(a, "(listfile)", kMaxListfileSize, &bytes, &kind)) return kind == 0 || kind == 4;
  SetListfileText(listfile, reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()));
  return true;
}

ListfileNameIterator::ListfileNameIterator(const Listfile* listfile) : listfile_(listfile) {}

void ListfileNameIterator::Restart() {
  position_ = 0;
  current_ = nullptr;
  special_ = false;
  for (bool& r : remaining_) r = true;
}

// Returns true at the end, not on success. Listfile names come first, then the special names that
// the list did not contain.
bool ListfileNameIterator::Next() {
  if (listfile_ && position_ < listfile_->names.size()) {
    current_ = listfile_->names[position_++];
    special_ = false;
    for (int i = 0; i < 3; ++i)
      if (remaining_[i] && strcmp(current_, kSpecialNames[i]) == 0) {
        // Clearing the mark keeps the closing loop from giving this name a second time.
        remaining_[i] = false;
        special_ = true;
        break;
      }
    return false;
  }
  for (int i = 0; i < 3; ++i)
    if (remaining_[i]) {
      remaining_[i] = false;
      current_ = kSpecialNames[i];
      special_ = true;
      return false;
    }
  current_ = nullptr;
  return true;
}

// Sorts the used hash entries by hash pair and looks each candidate name up by binary search. A
// listed name without an entry only prints a warning; the list is incomplete when some entry is
// left without a name.
void VerifyListfile(Archive* a) {
  struct Record {
    uint32_t hashIndex, A, B;
    bool matched;
  };
  std::vector<Record> records;
  for (uint32_t i = 0; i < a->hashEntries.size(); ++i) {
    const HashTableEntry& e = a->hashEntries[i];
    if (e.blockIndex < kHashEntryDeleted) records.push_back({i, e.hashA, e.hashB, false});
  }
  auto less = [](const Record& x, const Record& y) { return std::tie(x.B, x.A) < std::tie(y.B, y.A); };
  std::sort(records.begin(), records.end(), less);
  // Marks every record of the name; the first one's hash index, or -1.
  auto match = [&](const char* name) -> int64_t {
    Record key{0, HashString(name, HASH_TYPE_NAME_A), HashString(name, HASH_TYPE_NAME_B), false};
    // Several entries can share one hash pair, and a single name accounts for all of them.
    auto range = std::equal_range(records.begin(), records.end(), key, less);
    if (range.first == range.second) return -1;
    int64_t first = range.first->hashIndex;
    for (auto it = range.first; it != range.second; ++it) it->matched = true;
    return first;
  };
  a->knownNames.names.clear();
  // These names are tried even if the listfile omits them, so their entries do not make it
  // incomplete. They are recorded with kHashEntryEmpty in place of a block index.
  for (const char* name : kCheckNames)
    if (match(name) >= 0) a->knownNames.names.emplace_back(name, kHashEntryEmpty);
  if (a->listfile) {
    for (const char* name : a->listfile->names) {
      int64_t index = match(name);
      if (index >= 0)
        a->knownNames.names.emplace_back(name, a->hashEntries[size_t(index)].blockIndex);
      else
        fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
    }
  }
  std::sort(a->knownNames.names.begin(), a->knownNames.names.end(), KnownNameLess());
  // With no used entries this is true.
  bool complete = std::all_of(records.begin(), records.end(), [](const Record& r) { return r.matched; });
  if (!complete) fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", a->name);
  a->knownNames.complete = complete;
}

// Needs a->hetTable to be set when betTable is; AcquireListfile tests it before calling. Names
// without a block are kept, with kHashEntryEmpty as their index.
void CollectKnownNamesNewFormat(Archive* a) {
  a->knownNames.names.clear();
  ListfileNameIterator names(a->listfile);
  names.Restart();
  for (bool done = names.Next(); !done; done = names.Next()) {
    if (names.CurrentIsSpecial()) continue;
    const int64_t block = a->betTable ? a->hetTable->Lookup(names.Current(), *a->betTable) : -1;
    a->knownNames.names.emplace_back(names.Current(), block < 0 ? kHashEntryEmpty : uint32_t(block));
  }
  a->knownNames.complete = true;
}

bool AcquireListfile(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // The count rises before anything is loaded, so a call that returns false still holds a
  // reference. Later callers get the stored result.
  if (++a->knownNames.listfileRefs > 1) return a->knownNames.complete;
  if (!InitializeTables(a)) return false;
  // The listfile text outlives ReleaseListfile, so a new first reference only matches the names
  // again.
  if (!a->listfile) {
    a->listfile = CreateListfile();
    if (!LoadListfile(a->listfile, a->handle)) {
      a->knownNames.complete = false;
      return false;
    }
  }
  if (a->hashEntries.empty() && a->hetTable)
    CollectKnownNamesNewFormat(a);
  else
    VerifyListfile(a);
  return a->knownNames.complete;
}

void ReleaseListfile(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // Also covers a count of 0, where an extra release clears the names and leaves the count alone.
  if (a->knownNames.listfileRefs < 2) {
    a->knownNames.names.clear();
    a->knownNames.complete = false;
  }
  if (a->knownNames.listfileRefs > 0) --a->knownNames.listfileRefs;
}

bool LoadAttributes(Archive* a, bool checkLocality) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  const uint64_t n = BlockCount(a);
  uint32_t block = 0;
  int kind = LookupStoredName(a, "(attributes)", &block);
  // Having no attributes is not an error.
  if (kind != 1) return true;
  const FileEntry entry = GetBlockEntry(a, block);
  const uint64_t s = entry.fileSize;
  // The 8-byte header is required, and the size is capped at 512 bytes per block: 51208 for 100
  // blocks. This bounds the read before any memory is taken.
  if (s < 8 || s > n * 512 + 8) return false;
  if (checkLocality && !IsRangeLocal(GetFileStream(a->file), a->archiveBase + entry.position, entry.compressedSize))
    return false;
  std::vector<uint8_t> bytes;
  if (!GetArchiveHooks().readStoredFile(a, block, s, &bytes) || bytes.size() != s) return false;
  const uint32_t flags = Get32(bytes.data() + 4);
  uint64_t expected = ((flags & 1) ? 4 * n : 0) + ((flags & 2) ? 8 * n : 0) + ((flags & 4) ? 16 * n : 0);
  uint64_t deltaLength = 0;
  // The delta array has two accepted lengths, and the file size decides. The short form has one
  // bit for each block but the last, rounded up to bytes: for 100 blocks 13 bytes, against 400 for
  // the long form.
  if (flags & 8) deltaLength = (expected + (n + 6) / 8 == s - 8) ? (n + 6) / 8 : 4 * n;
  expected += deltaLength;
  // Extra bytes at the end are accepted only when flag bits above the low four are set.
  if (s - 8 < expected || (s - 8 > expected && !(flags & ~0xFu))) return false;
  const uint8_t* p = bytes.data() + 8;
  // Through the setters: a compact archive keeps only the arrays its open
  // flags ask for.
  if (flags & 1) {
    for (uint64_t i = 0; i < n; ++i) SetFileCRCAttribute(a, uint32_t(i), Get32(p + 4 * i));
    // The arrays lie back to back in flag order, so p moves on only past those present.
    p += 4 * n;
  }
  if (flags & 2) {
    for (uint64_t i = 0; i < n; ++i) SetFileTimeAttribute(a, uint32_t(i), Get64(p + 8 * i));
    p += 8 * n;
  }
  if (flags & 4) {
    for (uint64_t i = 0; i < n; ++i) SetFileMD5Attribute(a, uint32_t(i), p + 16 * i);
    p += 16 * n;
  }
  if (flags & 8) {
    // Bits run from the high end of each byte: block 9 is bit 0x40 of p[1]. The last block has no
    // bit and is not touched.
    for (uint64_t i = 0; i + 1 < n && i / 8 < deltaLength; ++i)
      SetDeltaFlag(a, uint32_t(i), (p[i / 8] & (0x80 >> (i % 8))) != 0);
  }
  a->attributeContent = uint8_t(flags & 0xF);
  for (uint64_t i = 0; i < n; ++i) SetSignatureFlag(a, uint32_t(i), false);
  return true;
}

bool ReadPatchMetadata(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->patchMetadataMutex);
  // Loaded once; a failed attempt leaves the flag clear, so the next call tries again.
  if (a->patchMetadataLoaded) return true;
  if (!InitializeTables(a)) return false;
  std::vector<uint8_t> bytes;
  if (!LoadStoredFile(a, "(patch_metadata)", kMaxPatchMetadataSize, &bytes, nullptr)) return false;
  // Terminates the text, and makes the stored size at least 1 even for an empty file.
  bytes.push_back(0);
  a->patchMetadata.swap(bytes);
  a->patchMetadataLoaded = true;
  return true;
}

}  // namespace Kobrinth::Vexpak

bool KFileGetPatchMetadata(HKARCHIVE handle, char* buffer, uint32_t size) {
  using namespace Kobrinth::Vexpak;
  if (!buffer || size == 0) return false;
  // Every failure from here on leaves the caller an empty string.
  buffer[0] = 0;
  ArchiveLock lock(handle, false);
  Archive* a = lock.Get();
  if (!a || !ReadPatchMetadata(a)) return false;
  size_t n = std::min<size_t>(a->patchMetadata.size(), size);
  memcpy(buffer, a->patchMetadata.data(), n);
  // n is at least 1, as both sizes are. Ten characters copied into a buffer of 4 come out as three
  // and a NUL.
  buffer[n - 1] = 0;
  return true;
}
