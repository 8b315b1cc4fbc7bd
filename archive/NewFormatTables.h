#pragma once
// The new-format tables of an archive: bit arrays, the block-entry table
// ("BET\x1A", fields packed into the fewest bits the data needs) and the
// hash-entry table ("HET\x1A", 64-bit Jenkins name hashes with one tag byte
// per slot), their stored layouts (save and parse), their construction from
// the classic tables and the listfile, and the region reader and writers.
//
// An archive opened read-only in compact mode (open flags AND 0x410 equal to
// 0x400) finds names through its hash-entry table and reads its block
// entries from the block-entry table (ReadBlockEntry in ArchiveTables.h);
// both classic vectors are dropped.  Saves of format 2 and above write
// both tables beside the classic ones.
//
// Stored tables are untrusted: every count, width and size is checked
// against the table's own size (and the region against the file) before
// anything is allocated or read; a table that contradicts itself or the
// classic header is refused, and the archive stays on its classic tables.
//
// Tables are plain objects owned by one archive and changed under its mutex.

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/Archive.h"
#include "archive/FileEntry.h"

namespace Kobrinth::Vexpak {

inline constexpr uint32_t kHashEntryTableSignature = 0x1A544548;   // "HET\x1A"
inline constexpr uint32_t kBlockEntryTableSignature = 0x1A544542;  // "BET\x1A"
inline constexpr uint32_t kNewFormatRegionHeader = 12;
inline constexpr uint32_t kBlockTableHeaderSize = 76;
inline constexpr uint32_t kHashTableHeaderSize = 32;

// Open flags that decide which attribute arrays a compact table keeps.
enum : uint32_t {
  KFILE_OPEN_KEEP_MD5 = 0x40,
  KFILE_OPEN_KEEP_CRC = 0x80,
  KFILE_OPEN_KEEP_TIME = 0x100,
  KFILE_OPEN_KEEP_SIGNATURE = 0x200,
  KFILE_OPEN_COMPACT = 0x400,
  KFILE_OPEN_KEEP_DELTA = 0x1000,
};

// Bit k is bit (k mod 8) of byte k / 8; fields are stored least significant
// bit first.
class BitArray {
 public:
  BitArray() = default;
  BitArray(uint64_t bitCount, uint8_t fill) { Reset(bitCount, fill); }
  void Reset(uint64_t bitCount, uint8_t fill);
  // Zero-extended; bits past the end read as 0.
  uint64_t Get(uint64_t offset, uint32_t width) const;
  // False when offset + width exceeds the bit count (or width > 64).
  bool Set(uint64_t offset, uint32_t width, uint64_t value);
  uint64_t BitCount() const { return bits_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
};

// Number of significant bits (0 for 0).
uint32_t SignificantBits(uint64_t value);

// Jenkins lookup3 hashlittle2 over the name with 'A'-'Z' made small and '/'
// made '\' (at most 259 bytes): (secondary << 32) | primary.
uint64_t HashNormalizedName(const char* name);

struct BlockEntryTable {
  enum Field { kPosition, kFileSize, kCompressedSize, kFlagIndex, kFifth, kFieldCount };
  std::vector<uint32_t> flagWords;
  uint32_t bitsPerEntry = 0;
  uint32_t offsets[kFieldCount] = {};
  uint32_t widths[kFieldCount] = {};
  uint32_t nameHashBitsPerEntry = 0;
  uint32_t nameHashOffset = 0;
  uint32_t nameHashWidth = 0;
  BitArray entries;
  BitArray nameHashes;
  BitArray signatures;  // open flag 0x200
  uint32_t count = 0;
  std::vector<uint64_t> fileTimes;  // open flag 0x100
  std::vector<uint32_t> crcs;       // open flag 0x80
  std::vector<uint8_t> md5s;        // open flag 0x40, 16 per block
  std::vector<uint8_t> deltaBits;   // open flag 0x1000, mask 0x80 >> (i mod 8)
  uint32_t openFlags = 0;

  // Empty table for count blocks with the attribute arrays the flags keep.
  void Create(uint32_t blockCount, uint32_t flags);
  bool GetEntry(uint32_t index, FileEntry* out) const;
  bool SetEntry(uint32_t index, const FileEntry& entry);
  uint64_t GetNameHashPart(uint32_t index) const;
  bool SetNameHashPart(uint32_t index, uint64_t part);
  void SetNameHashWidth(uint32_t hashBits);
  // Entry with the kept attribute arrays applied.
  bool GetFullEntry(uint32_t index, FileEntry* out) const;
  // Attribute setters: only into the arrays kept.
  void SetAttributes(uint32_t index, const FileEntry& entry, uint32_t which);
};

struct HashEntryTable {
  uint32_t indexBitsPerEntry = 0;
  uint32_t indexOffset = 0;
  uint32_t indexWidth = 0;
  std::vector<uint8_t> tags;
  BitArray indexes;
  uint32_t count = 0;
  uint32_t slotCount = 0;
  uint32_t hashBits = 64;
  uint64_t hashMask = ~uint64_t(0);
  uint64_t topBit = uint64_t(1) << 63;

  void Create(uint32_t nameCount, uint32_t bits);
  // Block index or -1.
  int64_t Lookup(uint64_t hash, const BlockEntryTable& blocks) const;
  int64_t Lookup(const char* name, const BlockEntryTable& blocks) const {
    return Lookup(HashNormalizedName(name), blocks);
  }
  bool Insert(const char* name, uint32_t blockIndex, BlockEntryTable* blocks);
};

// Slot count for a number of names: count x 100 / 75 in 32-bit arithmetic.
uint32_t HashEntrySlotCount(uint32_t count);

uint64_t BlockTableStoredSize(const BlockEntryTable& table);
uint64_t HashTableStoredSize(const HashEntryTable& table);
bool SaveBlockTableToBuffer(const BlockEntryTable& table, uint8_t* buffer, uint64_t capacity);
bool SaveHashEntryTableToBuffer(const HashEntryTable& table, uint8_t* buffer, uint64_t capacity);
// Null for data that is short, inconsistent or does not fit its own size.
std::unique_ptr<BlockEntryTable> ParseBlockTable(const uint8_t* data, uint64_t size, uint32_t openFlags);
// blockCount: the block table's count; a stored block index at or beyond it
// refuses the table.
std::unique_ptr<HashEntryTable> ParseHashEntryTable(const uint8_t* data, uint64_t size, uint32_t blockCount);

// Widens the name-hash part by one bit: false at 64 bits.
bool WidenNameHash(HashEntryTable* table, BlockEntryTable* blocks);

// From the archive's file entries; dropEntries drops the file-entry vector.
bool BuildBlockEntryTable(Archive* archive, bool dropEntries);
// From the listfile text (null: "(listfile)" of the archive) and the
// classic hash table; dropClassic drops the classic hash table on success.
bool BuildHashEntryTable(Archive* archive, const char* listfileText, uint32_t size, bool dropClassic);

// The archive's tables (null when not made).
BlockEntryTable* GetBlockEntryTable(Archive* archive);
HashEntryTable* GetHashEntryTable(Archive* archive);
void DestroyNewFormatTables(Archive* archive);

// Compact mode: reads both regions, checks them against each other and
// the header, and uses them in place of the classic tables.  False leaves
// the archive as it was, for the classic path.
bool LoadNewFormatTables(Archive* archive);
// Compact mode over the classic tables: builds both tables from the file
// entries and the listfile; on success both classic vectors are dropped.
bool ConvertToCompactTables(Archive* archive);

// The block of a name: through the hash-entry table in compact mode, else
// the classic hash table (with locale fall-back).
bool FindBlockIndex(Archive* archive, const char* name, bool allowFallback, uint32_t* blockIndex);

// Save side: serialise, compress when the archive's parameters say so,
// scramble, write after a 12-byte region header at space allocated at the
// data end, record position, size and MD5 in the header, and the chunk MD5s
// when the raw chunk size is above 0.
bool WriteHashEntryTable(Archive* archive);
bool WriteBlockEntryTable(Archive* archive);

}  // namespace Kobrinth::Vexpak
