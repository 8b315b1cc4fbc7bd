/*
 * Packs an archive's file entries and name lookups into bit arrays, and saves, parses and searches
 * the result. The block-entry table keeps its entries' fields at shared offsets and widths; the
 * hash-entry table finds a block by an 8-bit tag in a slot, then confirms it against the rest of
 * the hash, which the block-entry table holds. The two therefore belong together, and the
 * block-entry table has to be built or parsed first. Both are stored as a region with a plain
 * header and a scrambled, optionally compressed body. Once the classic hash entries are cleared,
 * FindBlockIndex searches the new tables instead.
 */
#include "archive/NewFormatTables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive/ArchiveTables.h"
#include "archive/Compression.h"
#include "archive/CoreServices.h"
#include "archive/FileHandle.h"
#include "archive/FreeSpace.h"
#include "archive/HashString.h"
#include "archive/Listfile.h"
#include "archive/LittleEndian.h"
#include "archive/ArchiveWrite.h"
#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

// A stored table may expand at most this much, and never past 256 MiB.
constexpr uint64_t kMaxTableExpansion = 4096;
constexpr uint64_t kMaxTableBytes = uint64_t(256) << 20;
// A genuine table spends at least 7 bytes of name hash per block; beyond a
// few thousand blocks the count must be paid for by the table's size, so
// that the arrays made for it stay a small multiple of the stored bytes.
constexpr uint32_t kMaxUnbackedCount = 4096;

// Shifting a 64-bit value by 64 is undefined, so full width is a case of its own. MaskFor(9) is
// 0x1FF.
uint64_t MaskFor(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

// Reads a new-format region: header signature, scramble, expansion; every
// size is checked against the file before it sizes anything.
bool ReadNewFormatRegion(Archive* a, uint64_t position, uint64_t size, uint32_t key, uint32_t signature,
                         const uint8_t md5[16], std::vector<uint8_t>* out) {
  // The position is compared with the file size first, so F - position cannot wrap. The limit of
  // kMaxTableBytes also keeps the later casts of size to 32 bits lossless.
  const uint64_t F = KFileGetFileSize(a->file);
  if (F == UINT64_MAX || size < kNewFormatRegionHeader || size > kMaxTableBytes || position > F || size > F - position)
    return false;
  std::vector<uint8_t> region(size);
  // WriteNewFormatRegion takes the digest over the header and the scrambled body, so the bytes are
  // handed over as stored, before unscrambling changes them.
  if (!ReadAndVerify(a, region.data(), position, uint32_t(size), md5)) return false;
  if (Get32(region.data()) != signature) return false;
  const uint64_t stored = size - kNewFormatRegionHeader;
  const uint64_t expanded = Get32(region.data() + 8);
  UnscrambleBlock(region.data() + kNewFormatRegionHeader, stored, key);
  // Equal sizes mark a body stored without compression.
  if (expanded == stored) {
    out->assign(region.begin() + kNewFormatRegionHeader, region.end());
    return true;
  }
  // Ten stored bytes may claim at most 40960. The product cannot overflow, as stored is below 256
  // MiB here.
  if (stored == 0 || expanded > kMaxTableBytes || expanded > stored * kMaxTableExpansion) return false;
  out->assign(expanded, 0);
  uint32_t produced = uint32_t(expanded);
  if (!System_KComp::Decompress(out->data(), &produced, region.data() + kNewFormatRegionHeader, uint32_t(stored)) ||
      produced != expanded)
    return false;
  // WriteNewFormatRegion reads this setting, so an archive whose table came compressed has its
  // tables compressed again when they are written.
  a->params.hashTableCompressed = 1;
  return true;
}

// Accepts a layout only when the position field starts the entry and each field ends inside it.
// The sums are made in 64 bits, since two 32-bit values from the data could wrap to a small one.
// The limit of 320 bits per entry also keeps the products of bits and count in ParseBlockTable
// within 64 bits.
bool BlockFieldsSane(const BlockEntryTable& t) {
  if (t.offsets[BlockEntryTable::kPosition] != 0 || t.bitsPerEntry > 64 * BlockEntryTable::kFieldCount) return false;
  for (int f = 0; f < BlockEntryTable::kFieldCount; ++f)
    if (t.widths[f] > 64 || uint64_t(t.offsets[f]) + t.widths[f] > t.bitsPerEntry) return false;
  return t.nameHashWidth <= 64 && t.nameHashBitsPerEntry <= 64 &&
         uint64_t(t.nameHashOffset) + t.nameHashWidth <= t.nameHashBitsPerEntry;
}

}  // namespace

// ---- bit arrays

void BitArray::Reset(uint64_t bitCount, uint8_t fill) {
  // The bit count stays exact while the bytes round up: 9 bits take 2 bytes, and the 7 spare bits
  // carry the fill but lie outside what Get and Set reach.
  bits_ = bitCount;
  bytes_.assign(size_t((bitCount + 7) / 8), fill);
}

uint64_t BitArray::Get(uint64_t offset, uint32_t width) const {
  uint64_t value = 0;
  for (uint32_t j = 0; j < width && j < 64; ++j) {
    const uint64_t k = offset + j;
    if (k >= bits_) break;
    if (bytes_[size_t(k / 8)] >> (k % 8) & 1) value |= uint64_t(1) << j;
  }
  return value;
}

bool BitArray::Set(uint64_t offset, uint32_t width, uint64_t value) {
  // The whole range is checked before a bit changes, in a form that cannot wrap. Width 0 succeeds
  // and writes nothing, which is how fields without bits pass. Bits of value above width are
  // dropped, so widths must be chosen from the largest value to be stored.
  if (width > 64 || offset > bits_ || width > bits_ - offset) return false;
  for (uint32_t j = 0; j < width; ++j) {
    const uint64_t k = offset + j;
    const uint8_t bit = uint8_t(1u << (k % 8));
    if (value >> j & 1)
      bytes_[size_t(k / 8)] |= bit;
    else
      bytes_[size_t(k / 8)] &= uint8_t(~bit);
  }
  return true;
}

// __builtin_clzll is undefined for 0, hence the separate case. For 5 it counts 61 leading zeros,
// giving 3.
uint32_t SignificantBits(uint64_t value) { return value ? 64 - uint32_t(__builtin_clzll(value)) : 0; }

// ---- name hash

uint64_t HashNormalizedName(const char* name) {
  // The copy has no terminator, as the hash takes the length n. A null name gives n = 0 and hashes
  // like an empty one, and names that differ only after byte 259 hash alike.
  char copy[260];
  size_t n = 0;
  for (; name && name[n] && n < 259; ++n) {
    char ch = name[n];
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if (ch == '/') ch = '\\';
    copy[n] = ch;
  }
  uint32_t primary = 2, secondary = 1;
  Core::HashLittle2(copy, n, &primary, &secondary);
  return (uint64_t(secondary) << 32) | primary;
}

// ---- block-entry table

void BlockEntryTable::Create(uint32_t blockCount, uint32_t flags) {
  // An attribute array stays empty unless its flag is set, and the accessors treat an array too
  // short for an index as not kept. Field layout, flag words and packed entries are left alone
  // here, so callers set those themselves.
  count = blockCount;
  openFlags = flags;
  fileTimes.assign((flags & KFILE_OPEN_KEEP_TIME) ? blockCount : 0, 0);
  crcs.assign((flags & KFILE_OPEN_KEEP_CRC) ? blockCount : 0, 0);
  md5s.assign((flags & KFILE_OPEN_KEEP_MD5) ? size_t(blockCount) * 16 : 0, 0);
  deltaBits.assign((flags & KFILE_OPEN_KEEP_DELTA) ? (size_t(blockCount) + 7) / 8 : 0, 0);
  if (flags & KFILE_OPEN_KEEP_SIGNATURE)
    signatures.Reset(blockCount, 0);
  else
    signatures.Reset(0, 0);
}

bool BlockEntryTable::GetEntry(uint32_t index, FileEntry* out) const {
  if (index >= count) return false;
  const uint64_t base = uint64_t(index) * bitsPerEntry;
  if (base + bitsPerEntry > entries.BitCount()) return false;
  *out = FileEntry{};
  out->position = entries.Get(base + offsets[kPosition], widths[kPosition]);
  out->fileSize = entries.Get(base + offsets[kFileSize], widths[kFileSize]);
  out->compressedSize = entries.Get(base + offsets[kCompressedSize], widths[kCompressedSize]);
  if (flagWords.empty()) return false;
  // A single flag word is shared by all entries, so no index is stored for it.
  if (flagWords.size() == 1) {
    out->flags = flagWords[0];
  } else {
    const uint64_t i = entries.Get(base + offsets[kFlagIndex], widths[kFlagIndex]);
    // The index width can hold values past the last word: three words take 2 bits, which also
    // allow a 3.
    if (i >= flagWords.size()) return false;
    out->flags = flagWords[size_t(i)];
  }
  if (openFlags & KFILE_OPEN_KEEP_SIGNATURE) out->signatureFlag = uint8_t(signatures.Get(index, 1));
  return true;
}

// Packs the three numbers, then the place of the entry's flags in flagWords. Flags missing from
// the list fail after the other fields were written, so a false result can leave the entry partly
// changed. With fewer than two words nothing is stored for the flags, as GetEntry then takes the
// sole word.
bool BlockEntryTable::SetEntry(uint32_t index, const FileEntry& e) {
  if (index >= count) return false;
  const uint64_t base = uint64_t(index) * bitsPerEntry;
  bool ok = entries.Set(base + offsets[kPosition], widths[kPosition], e.position) &&
            entries.Set(base + offsets[kFileSize], widths[kFileSize], e.fileSize) &&
            entries.Set(base + offsets[kCompressedSize], widths[kCompressedSize], e.compressedSize);
  if (ok && flagWords.size() >= 2) {
    auto it = std::find(flagWords.begin(), flagWords.end(), e.flags);
    if (it == flagWords.end()) return false;
    ok = entries.Set(base + offsets[kFlagIndex], widths[kFlagIndex], uint64_t(it - flagWords.begin()));
  }
  return ok;
}

uint64_t BlockEntryTable::GetNameHashPart(uint32_t index) const {
  return nameHashes.Get(uint64_t(index) * nameHashBitsPerEntry + nameHashOffset, nameHashWidth);
}

bool BlockEntryTable::SetNameHashPart(uint32_t index, uint64_t part) {
  if (index >= count) return false;
  return nameHashes.Set(uint64_t(index) * nameHashBitsPerEntry + nameHashOffset, nameHashWidth, part);
}

void BlockEntryTable::SetNameHashWidth(uint32_t hashBits) {
  // The other 8 bits of the hash are the slot's tag, so 64 hash bits leave 56 here. A change of
  // width drops the stored parts, and the names must be inserted again; an equal width leaves the
  // parts as they are.
  if (hashBits - 8 == nameHashWidth || hashBits <= 8) return;
  nameHashBitsPerEntry = nameHashWidth = hashBits - 8;
  nameHashOffset = 0;
  nameHashes.Reset(uint64_t(count) * nameHashBitsPerEntry, 0);
}

bool BlockEntryTable::GetFullEntry(uint32_t i, FileEntry* out) const {
  if (!GetEntry(i, out)) return false;
  if (i < fileTimes.size()) out->fileTime = fileTimes[i];
  if (i < crcs.size()) out->crc32 = crcs[i];
  if (size_t(i) * 16 + 16 <= md5s.size()) memcpy(out->md5, md5s.data() + size_t(i) * 16, 16);
  // Delta bits run from the top of each byte, unlike those of BitArray: entry 10 is mask 0x20 of
  // byte 1.
  if (i / 8 < deltaBits.size()) out->deltaFlag = (deltaBits[i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
  return true;
}

// The bits of which select the attributes: 1 CRC, 2 time, 4 MD5, 8 delta flag, 16 signature flag.
// One whose array was not kept is passed over silently, so a caller can ask for all five with
// 0x1F.
void BlockEntryTable::SetAttributes(uint32_t i, const FileEntry& e, uint32_t which) {
  if ((which & 2) && i < fileTimes.size()) fileTimes[i] = e.fileTime;
  if ((which & 1) && i < crcs.size()) crcs[i] = e.crc32;
  if ((which & 4) && size_t(i) * 16 + 16 <= md5s.size()) memcpy(md5s.data() + size_t(i) * 16, e.md5, 16);
  if ((which & 8) && i / 8 < deltaBits.size()) {
    const uint8_t bit = uint8_t(0x80 >> (i % 8));
    deltaBits[i / 8] = e.deltaFlag ? uint8_t(deltaBits[i / 8] | bit) : uint8_t(deltaBits[i / 8] & ~bit);
  }
  if ((which & 16) && i < signatures.BitCount()) signatures.Set(i, 1, e.signatureFlag ? 1 : 0);
}

// ---- hash-entry table

uint32_t HashEntrySlotCount(uint32_t count) { return uint32_t(uint64_t(count) * 100 / 75); }

void HashEntryTable::Create(uint32_t nameCount, uint32_t bits) {
  count = nameCount;
  // About a quarter of the slots stay free: 3 names get 4 slots, 100 get 133. One or two names get
  // no spare slot, so the probe loops cannot count on meeting an empty one and also stop after a
  // full circle.
  slotCount = HashEntrySlotCount(nameCount);
  indexBitsPerEntry = indexWidth = SignificantBits(nameCount);
  indexOffset = 0;
  tags.assign(slotCount, 0);
  // Left unsized until Insert stores the first name or ParseHashEntryTable copies the stored array
  // in.
  indexes.Reset(0, 0);
  // Nine bits is the least that leaves a hash bit beside the 8-bit tag.
  hashBits = std::clamp<uint32_t>(bits, 9, 64);
  hashMask = MaskFor(hashBits);
  topBit = uint64_t(1) << (hashBits - 1);
}

// Splits the hash into start slot, tag and remainder, then probes forward with wrap-around. An
// empty slot ends the search. An equal tag is only a hint, confirmed by the remainder stored under
// the slot's block, so blocks must be the table that the names were inserted with.
int64_t HashEntryTable::Lookup(uint64_t hash, const BlockEntryTable& blocks) const {
  if (slotCount == 0 || tags.size() < slotCount) return -1;
  // The forced top bit puts the tag at 0x80 or above, which leaves 0 free to mean an empty slot.
  // With 64 hash bits the tag is bits 56 to 63 and the part is the 56 bits below.
  const uint64_t h = (hash & hashMask) | topBit;
  const uint32_t start = uint32_t(h % slotCount);
  const uint8_t tag = uint8_t(h >> (hashBits - 8));
  const uint64_t part = h & (hashMask >> 8);
  uint32_t slot = start;
  do {
    if (tags[slot] == 0) return -1;
    if (tags[slot] == tag) {
      const uint64_t block = indexes.Get(uint64_t(slot) * indexBitsPerEntry + indexOffset, indexWidth);
      if (block < blocks.count && blocks.GetNameHashPart(uint32_t(block)) == part) return int64_t(block);
    }
    slot = slot + 1 == slotCount ? 0 : slot + 1;
  } while (slot != start);
  return -1;
}

// Follows the same split and probe path as Lookup, so that what is stored here is found there. A
// name whose hash is already present fails, and so does a table with no empty slot left.
bool HashEntryTable::Insert(const char* name, uint32_t blockIndex, BlockEntryTable* blocks) {
  if (slotCount == 0 || tags.size() < slotCount || blockIndex >= blocks->count) return false;
  if (indexes.BitCount() == 0) indexes.Reset(uint64_t(slotCount) * indexBitsPerEntry, 0xFF);
  const uint64_t h = (HashNormalizedName(name) & hashMask) | topBit;
  const uint32_t start = uint32_t(h % slotCount);
  const uint8_t tag = uint8_t(h >> (hashBits - 8));
  const uint64_t part = h & (hashMask >> 8);
  uint32_t slot = start;
  while (tags[slot] != 0) {
    if (tags[slot] == tag) {
      const uint64_t block = indexes.Get(uint64_t(slot) * indexBitsPerEntry + indexOffset, indexWidth);
      if (block < blocks->count && blocks->GetNameHashPart(uint32_t(block)) == part) return false;
    }
    slot = slot + 1 == slotCount ? 0 : slot + 1;
    if (slot == start) return false;
  }
  // The tag goes in after the index, so a failed index write leaves the slot empty.
  if (!indexes.Set(uint64_t(slot) * indexBitsPerEntry + indexOffset, indexWidth, blockIndex)) return false;
  tags[slot] = tag;
  return blocks->SetNameHashPart(blockIndex, part);
}

// Start slot, tag and remainder all depend on the width, so both tables lose their names here and
// the caller has to insert each one again.
bool WidenNameHash(HashEntryTable* table, BlockEntryTable* blocks) {
  if (table->hashBits >= 64) return false;
  table->hashBits += 1;
  table->hashMask = MaskFor(table->hashBits);
  table->topBit = uint64_t(1) << (table->hashBits - 1);
  std::fill(table->tags.begin(), table->tags.end(), 0);
  table->indexes.Reset(0, 0);
  blocks->SetNameHashWidth(table->hashBits);
  return true;
}

// ---- stored layouts

uint64_t BlockTableStoredSize(const BlockEntryTable& t) {
  // Entries are packed end to end and rounded up once: 3 entries of 27 bits are 81 bits, or 11
  // bytes. Name hashes count with the bytes they have, which is 0 before their width is set.
  return kBlockTableHeaderSize + 4 * uint64_t(t.flagWords.size()) + (uint64_t(t.bitsPerEntry) * t.count + 7) / 8 +
         t.nameHashes.Bytes().size();
}

uint64_t HashTableStoredSize(const HashEntryTable& t) {
  // For 3 names, 32 header bytes, 4 tags and 4 indexes of 2 bits make 37 bytes.
  return kHashTableHeaderSize + uint64_t(t.slotCount) + (uint64_t(t.slotCount) * t.indexBitsPerEntry + 7) / 8;
}

bool SaveBlockTableToBuffer(const BlockEntryTable& t, uint8_t* buffer, uint64_t capacity) {
  const uint64_t total = BlockTableStoredSize(t);
  const uint64_t entryBytes = (uint64_t(t.bitsPerEntry) * t.count + 7) / 8;
  // The total must fit its 32-bit header field. The check on the entries keeps the copy below from
  // reading past an array that was not sized yet.
  if (!buffer || capacity < total || total > UINT32_MAX || t.entries.Bytes().size() < entryBytes) return false;
  Put32(buffer, uint32_t(total));
  Put32(buffer + 4, t.count);
  Put32(buffer + 8, t.openFlags);
  Put32(buffer + 12, t.bitsPerEntry);
  for (int f = 0; f < BlockEntryTable::kFieldCount; ++f) {
    // The five offsets fill bytes 16 to 35 and the five widths bytes 36 to 55, where
    // ParseBlockTable reads them.
    Put32(buffer + 16 + 4 * f, t.offsets[f]);
    Put32(buffer + 36 + 4 * f, t.widths[f]);
  }
  Put32(buffer + 56, t.nameHashBitsPerEntry);
  Put32(buffer + 60, t.nameHashOffset);
  Put32(buffer + 64, t.nameHashWidth);
  Put32(buffer + 68, uint32_t(t.nameHashes.Bytes().size()));
  Put32(buffer + 72, uint32_t(t.flagWords.size()));
  uint8_t* p = buffer + kBlockTableHeaderSize;
  for (uint32_t w : t.flagWords) {
    Put32(p, w);
    p += 4;
  }
  if (entryBytes) memcpy(p, t.entries.Bytes().data(), size_t(entryBytes));
  p += entryBytes;
  if (!t.nameHashes.Bytes().empty()) memcpy(p, t.nameHashes.Bytes().data(), t.nameHashes.Bytes().size());
  return true;
}

bool SaveHashEntryTableToBuffer(const HashEntryTable& t, uint8_t* buffer, uint64_t capacity) {
  const uint64_t total = HashTableStoredSize(t);
  const uint64_t indexBytes = (uint64_t(t.slotCount) * t.indexBitsPerEntry + 7) / 8;
  if (!buffer || capacity < total || total > UINT32_MAX || t.tags.size() < t.slotCount) return false;
  Put32(buffer, uint32_t(total));
  Put32(buffer + 4, t.count);
  Put32(buffer + 8, t.slotCount);
  Put32(buffer + 12, t.hashBits);
  Put32(buffer + 16, t.indexBitsPerEntry);
  Put32(buffer + 20, t.indexOffset);
  Put32(buffer + 24, t.indexWidth);
  Put32(buffer + 28, uint32_t(indexBytes));
  memcpy(buffer + kHashTableHeaderSize, t.tags.data(), t.slotCount);
  uint8_t* p = buffer + kHashTableHeaderSize + t.slotCount;
  // An index array never written (no names) is all ones.
  if (t.indexes.Bytes().size() >= indexBytes)
    memcpy(p, t.indexes.Bytes().data(), size_t(indexBytes));
  else
    memset(p, 0xFF, size_t(indexBytes));
  return true;
}

// Reads the header, makes sure that its sizes agree, and only then allocates and copies. The open
// flags stored at byte 8 are not used: the attribute arrays follow this caller's openFlags and
// start as zeros, since the layout carries no attributes.
std::unique_ptr<BlockEntryTable> ParseBlockTable(const uint8_t* data, uint64_t size, uint32_t openFlags) {
  if (!data || size < kBlockTableHeaderSize) return nullptr;
  const uint64_t total = Get32(data);
  if (total > size) return nullptr;
  auto t = std::make_unique<BlockEntryTable>();
  const uint32_t count = Get32(data + 4);
  t->bitsPerEntry = Get32(data + 12);
  for (int f = 0; f < BlockEntryTable::kFieldCount; ++f) {
    t->offsets[f] = Get32(data + 16 + 4 * f);
    t->widths[f] = Get32(data + 36 + 4 * f);
  }
  t->nameHashBitsPerEntry = Get32(data + 56);
  t->nameHashOffset = Get32(data + 60);
  t->nameHashWidth = Get32(data + 64);
  const uint64_t nameHashBytes = Get32(data + 68);
  const uint64_t flagCount = Get32(data + 72);
  // The layout is checked before the products below, which rely on its limits. Flag words cannot
  // outnumber the entries, since a built table lists each distinct value once.
  if (!BlockFieldsSane(*t) || flagCount > count) return nullptr;
  const uint64_t entryBytes = (uint64_t(t->bitsPerEntry) * count + 7) / 8;
  const uint64_t nameHashCapacity = (uint64_t(t->nameHashBitsPerEntry) * count + 7) / 8;
  // Fewer bytes than the full array are accepted; the remainder keeps the zeros from Reset.
  if (nameHashBytes > nameHashCapacity) return nullptr;
  // Everything stated must fill the stated total exactly, inside the data.
  if (kBlockTableHeaderSize + 4 * flagCount + entryBytes + nameHashBytes != total) return nullptr;
  // A count of 5000 needs at least 20000 bytes of data. Entries of zero bits would otherwise let a
  // tiny table ask for huge arrays.
  if (count > kMaxUnbackedCount && uint64_t(count) * 4 > size) return nullptr;
  t->Create(count, openFlags);
  const uint8_t* p = data + kBlockTableHeaderSize;
  t->flagWords.resize(size_t(flagCount));
  for (auto& w : t->flagWords) {
    w = Get32(p);
    p += 4;
  }
  t->entries.Reset(uint64_t(t->bitsPerEntry) * count, 0);
  if (entryBytes) memcpy(t->entries.Bytes().data(), p, size_t(entryBytes));
  p += entryBytes;
  t->nameHashes.Reset(uint64_t(t->nameHashBitsPerEntry) * count, 0);
  if (nameHashBytes) memcpy(t->nameHashes.Bytes().data(), p, size_t(nameHashBytes));
  return t;
}

std::unique_ptr<HashEntryTable> ParseHashEntryTable(const uint8_t* data, uint64_t size, uint32_t blockCount) {
  if (!data || size < kHashTableHeaderSize) return nullptr;
  const uint64_t total = Get32(data);
  if (total > size) return nullptr;
  const uint32_t count = Get32(data + 4), slots = Get32(data + 8), hashBits = Get32(data + 12);
  const uint32_t indexBits = Get32(data + 16), indexOffset = Get32(data + 20), indexWidth = Get32(data + 24);
  const uint64_t indexBytes = Get32(data + 28);
  // The slot count follows from the name count, so a different value is refused. Create sizes the
  // tags by the same rule, which makes the copy of the tags below fit.
  if (hashBits < 9 || hashBits > 64 || count != blockCount || slots != HashEntrySlotCount(count)) return nullptr;
  if (indexBits > 32 || uint64_t(indexOffset) + indexWidth > indexBits) return nullptr;
  if (indexBytes != (uint64_t(slots) * indexBits + 7) / 8) return nullptr;
  if (kHashTableHeaderSize + uint64_t(slots) + indexBytes != total) return nullptr;
  auto t = std::make_unique<HashEntryTable>();
  t->Create(count, hashBits);
  // Create derived an index layout from the count; the stored one replaces it before the index
  // array is sized.
  t->indexBitsPerEntry = indexBits;
  t->indexOffset = indexOffset;
  t->indexWidth = indexWidth;
  memcpy(t->tags.data(), data + kHashTableHeaderSize, slots);
  t->indexes.Reset(uint64_t(slots) * indexBits, 0xFF);
  if (indexBytes) memcpy(t->indexes.Bytes().data(), data + kHashTableHeaderSize + slots, size_t(indexBytes));
  // Empty slots are exempt because their filler of ones may be out of range: with 3 blocks and 2
  // index bits it reads as 3.
  for (uint32_t s = 0; s < slots; ++s)
    if (t->tags[s] != 0 && t->indexes.Get(uint64_t(s) * indexBits + indexOffset, indexWidth) >= blockCount)
      return nullptr;
  return t;
}

// ---- construction

BlockEntryTable* GetBlockEntryTable(Archive* a) { return a->betTable; }
HashEntryTable* GetHashEntryTable(Archive* a) { return a->hetTable; }

void DestroyNewFormatTables(Archive* a) {
  // The archive owns both tables through plain pointers. They are reset to null, so a repeated
  // call does nothing.
  delete a->betTable;
  a->betTable = nullptr;
  delete a->hetTable;
  a->hetTable = nullptr;
}

// Finds the largest value of each field and the distinct flags, then lays out the fields and packs
// the entries. Maxima of 1000 for position, 300 for size and 200 for compressed size with one flag
// word give widths 10, 9, 8 and 0: 27 bits, at offsets 0, 10, 19 and 27. The result has no name
// hashes until BuildHashEntryTable adds them. The old table is deleted only once all entries are
// packed.
bool BuildBlockEntryTable(Archive* a, bool dropEntries) {
  // ConvertToCompactTables already holds this mutex when it calls here, so the mutex has to let
  // the same thread lock it again.
  std::lock_guard<Core::Mutex> guard(a->mutex);
  auto t = std::make_unique<BlockEntryTable>();
  uint64_t maxPosition = 0, maxCompressed = 0, maxSize = 0;
  for (const FileEntry& e : a->fileEntries) {
    maxPosition = std::max(maxPosition, e.position);
    maxCompressed = std::max(maxCompressed, e.compressedSize);
    maxSize = std::max(maxSize, e.fileSize);
    if (std::find(t->flagWords.begin(), t->flagWords.end(), e.flags) == t->flagWords.end())
      t->flagWords.push_back(e.flags);
  }
  using F = BlockEntryTable;
  t->widths[F::kPosition] = SignificantBits(maxPosition);
  t->widths[F::kFileSize] = SignificantBits(maxSize);
  t->widths[F::kCompressedSize] = SignificantBits(maxCompressed);
  t->widths[F::kFlagIndex] = t->flagWords.size() >= 2 ? SignificantBits(t->flagWords.size()) : 0;
  t->widths[F::kFifth] = 0;
  uint32_t offset = 0;
  for (int f = 0; f < F::kFieldCount; ++f) {
    t->offsets[f] = offset;
    offset += t->widths[f];
  }
  t->bitsPerEntry = offset;
  const std::vector<uint32_t> words = t->flagWords;
  t->Create(uint32_t(a->fileEntries.size()), a->flags);
  t->flagWords = words;
  t->entries.Reset(uint64_t(t->bitsPerEntry) * t->count, 0);
  for (uint32_t i = 0; i < t->count; ++i) {
    if (!t->SetEntry(i, a->fileEntries[i])) return false;
    t->SetAttributes(i, a->fileEntries[i], 0x1F);
  }
  delete a->betTable;
  a->betTable = t.release();
  if (dropEntries) ClearFileEntries(a);
  return true;
}

// Resolves each name to a block through the classic hash table, so that table must still be
// filled. Names it does not know, or whose block lies outside the block-entry table, are skipped.
// The archive's hash-entry table is replaced only after the last insert, but the name hashes in
// the block-entry table change along the way, even if the build then fails.
bool BuildHashEntryTable(Archive* a, const char* listfileText, uint32_t size, bool dropClassic) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  BlockEntryTable* blocks = a->betTable;
  if (!blocks) return false;
  blocks->SetNameHashWidth(64);
  auto table = std::make_unique<HashEntryTable>();
  table->Create(blocks->count, 64);
  // The names: the given text (in a listfile of its own, so that names
  // others hold into the archive's listfile stay valid), or "(listfile)".
  std::unique_ptr<Listfile, void (*)(Listfile*)> own(nullptr, DestroyListfile);
  const Listfile* source = nullptr;
  if (listfileText) {
    own.reset(CreateListfile());
    SetListfileText(own.get(), listfileText, size);
    source = own.get();
  } else {
    if (!a->listfile) {
      a->listfile = CreateListfile();
      if (!LoadListfile(a->listfile, a->handle)) return false;
    }
    source = a->listfile;
  }
  ListfileNameIterator names(source);
  names.Restart();
  // Next returns true once the names have run out.
  for (bool done = names.Next(); !done; done = names.Next()) {
    uint32_t block = 0;
    const int32_t slot = FindHashEntry(a, names.Current(), true);
    if (slot < 0 || size_t(slot) >= a->hashEntries.size()) continue;
    block = a->hashEntries[size_t(slot)].blockIndex;
    if (block >= blocks->count) continue;
    // Widening past 64 bits is impossible: a failed insert fails the build.
    if (!table->Insert(names.Current(), block, blocks)) return false;
  }
  delete a->hetTable;
  a->hetTable = table.release();
  if (dropClassic) ClearHashEntries(a);
  return true;
}

// The block-entry table is read first because the hash-entry table is checked against its count.
// Neither is installed until both have passed.
bool LoadNewFormatTables(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  const ArchiveHeader& h = a->header;
  if (!h.betTablePos || !h.betTableSize || !h.hetTablePos || !h.hetTableSize) return false;
  std::vector<uint8_t> data;
  if (!ReadNewFormatRegion(a, h.betTablePos, h.betTableSize, BlockTableKey(), kBlockEntryTableSignature, h.betTableMD5,
                           &data))
    return false;
  std::unique_ptr<BlockEntryTable> blocks = ParseBlockTable(data.data(), data.size(), a->flags);
  // The block-entry table replaces the classic block table: same count.
  if (!blocks || blocks->count != h.blockCount) return false;
  if (!ReadNewFormatRegion(a, h.hetTablePos, h.hetTableSize, HashTableKey(), kHashEntryTableSignature, h.hetTableMD5,
                           &data))
    return false;
  std::unique_ptr<HashEntryTable> names = ParseHashEntryTable(data.data(), data.size(), blocks->count);
  // Tag and remainder must add up to the hash: 64 hash bits go with a 56-bit part. Otherwise
  // Lookup would compare parts of different lengths.
  if (!names || names->hashBits - 8 != blocks->nameHashWidth) return false;
  // Every entry must decode (flag index inside the flag words).
  FileEntry entry;
  for (uint32_t i = 0; i < blocks->count; ++i)
    if (!blocks->GetEntry(i, &entry)) return false;
  // Emptying the hash entries is also what turns FindBlockIndex to the new tables.
  ClearFileEntries(a);
  ClearHashEntries(a);
  delete a->betTable;
  a->betTable = blocks.release();
  delete a->hetTable;
  a->hetTable = names.release();
  return true;
}

bool ConvertToCompactTables(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // The classic tables stay until both new ones are made: they answer the
  // lookups of the build, and the archive falls back to them on failure.
  if (BuildBlockEntryTable(a, false) && BuildHashEntryTable(a, nullptr, 0, false)) {
    ClearFileEntries(a);
    ClearHashEntries(a);
    return true;
  }
  // The first step may have installed its table before the second failed. Both go, so that no
  // block-entry table stays behind without its partner.
  DestroyNewFormatTables(a);
  return false;
}

bool FindBlockIndex(Archive* a, const char* name, bool allowFallback, uint32_t* blockIndex) {
  if (!InitializeTables(a)) return false;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // Both kinds of table can exist at once, as after a build that drops nothing, and then the
  // classic ones answer. In compact mode a miss is final, as no classic entries are left to
  // search.
  if (a->hetTable && a->betTable && a->hashEntries.empty()) {
    const int64_t block = a->hetTable->Lookup(name, *a->betTable);
    if (block < 0) return false;
    *blockIndex = uint32_t(block);
    return true;
  }
  const int32_t slot = FindHashEntry(a, name, allowFallback);
  if (slot < 0 || size_t(slot) >= a->hashEntries.size()) return false;
  *blockIndex = a->hashEntries[size_t(slot)].blockIndex;
  return true;
}

// ---- writers

namespace {

// Compresses the data if wanted, scrambles it and puts the header in front. The data is taken by
// value because it is changed in place. Position and size are set before the write, so they mean
// nothing to the caller after a false result.
bool WriteNewFormatRegion(Archive* a, std::vector<uint8_t> data, uint32_t key, uint32_t signature, uint64_t* position,
                          uint64_t* size, uint8_t md5[16], const char* writeText) {
  const uint32_t expanded = uint32_t(data.size());
  if (a->params.hashTableCompressed && !data.empty()) {
    std::vector<uint8_t> packed(data.size());
    uint32_t length = uint32_t(packed.size());
    uint8_t flag = 0;
    System_KComp::Step step{KCOMP_TYPE_ZLIB, 0};
    // A result that is not shorter is dropped, because the reader takes equal sizes to mean
    // uncompressed data.
    if (System_KComp::Compress(packed.data(), &length, &flag, data.data(), expanded, 1, &step) && length < expanded) {
      packed.resize(length);
      data.swap(packed);
    }
  }
  // Scrambling follows compression, the reverse of the order in ReadNewFormatRegion. The header
  // stays plain, as its signature is tested before the body is unscrambled.
  ScrambleBlock(data.data(), data.size(), key);
  std::vector<uint8_t> region(kNewFormatRegionHeader);
  Put32(region.data(), signature);
  Put32(region.data() + 4, 1);
  Put32(region.data() + 8, expanded);
  region.insert(region.end(), data.begin(), data.end());
  if (region.size() > UINT32_MAX) return false;
  const uint64_t at = AllocateSpace(a, region.size(), false, false);
  *position = at;
  *size = region.size();
  if (!WriteRegion(a->file, region.data(), at, uint32_t(region.size()))) {
    fputs(writeText, stderr);
    return false;
  }
  Kobrinth::MD5::Digest(md5, region.data(), region.size());
  const uint32_t C = ArchiveRawChunkSize(a);
  // Chunk MD5s go straight after the region and are not part of its recorded size; a chunk size of
  // 0 writes none.
  return C == 0 || WriteChunkMD5s(a->file, region.data(), at + region.size(), region.size(), C);
}

}  // namespace

// Position, size and MD5 are filled in the header in memory only, so the header has to be saved
// after this for the file to point at the table.
bool WriteHashEntryTable(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!a->hetTable) return false;
  std::vector<uint8_t> data(size_t(HashTableStoredSize(*a->hetTable)));
  if (!SaveHashEntryTableToBuffer(*a->hetTable, data.data(), data.size())) {
    fputs("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n", stderr);
    return false;
  }
  ArchiveHeader& h = a->header;
  return WriteNewFormatRegion(a, std::move(data), HashTableKey(), kHashEntryTableSignature, &h.hetTablePos,
                              &h.hetTableSize, h.hetTableMD5,
                              "*** WriteArchiveChangesNew: writing hash table failed\n");
}

// The stored block-entry table includes the name hash parts that HashEntryTable's Insert puts
// there, so the hash-entry table must be built before this runs.
bool WriteBlockEntryTable(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!a->betTable) return false;
  std::vector<uint8_t> data(size_t(BlockTableStoredSize(*a->betTable)));
  if (!SaveBlockTableToBuffer(*a->betTable, data.data(), data.size())) {
    fputs("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n", stderr);
    return false;
  }
  ArchiveHeader& h = a->header;
  return WriteNewFormatRegion(a, std::move(data), BlockTableKey(), kBlockEntryTableSignature, &h.betTablePos,
                              &h.betTableSize, h.betTableMD5,
                              "*** WriteArchiveChangesNew: writing block table failed\n");
}

}  // namespace Kobrinth::Vexpak
