/*
 * Translates the stored archive header to and from its struct, finds a valid one in a file and
 * writes new ones. SearchArchiveHeader moves a candidate position through the file, following
 * user-data headers, and lets CheckArchiveHeader judge each header it meets. Success fills in the
 * archive's header, base, end and sector size and sets the file's base offset. The two writers go
 * the other way, deriving the stored fields from the archive's parameters.
 */
#include "archive/ArchiveHeader.h"

#include <cstring>

#include "archive/Archive.h"
#include "archive/ArchiveHooks.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "archive/LittleEndian.h"
#include "archive/StorageQuery.h"
#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kOpenNoScan = 0x8;
constexpr uint32_t kOpenLastHeader = 0x20;
constexpr uint32_t kOpenStreamed = 0x20000;
// One window serves eight candidates at 512-byte steps, since the last, at 3584, still has a full
// header's bytes behind it.
constexpr uint32_t kWindowSize = 4096;
constexpr uint32_t kMinimumCandidate = 44;
// Sectors above 32 MiB are refused: the sector size drives buffer sizes.
constexpr uint16_t kMaxSectorShift = 16;

// Lets the search tell a failed download from other read failures, which it treats as the end of
// the data.
bool HasDownloadFailure() {
  for (const auto& r : Core::GetErrorReports())
    if (r.severity == 21) return true;
  return false;
}

// 512 stays 512 and 513 becomes 1024.
uint64_t RoundUp512(uint64_t v) { return (v + 511) & ~uint64_t(511); }

}  // namespace

// Checks nothing and reads every field whatever the version, so bytes past a short header give
// meaningless values until the caller clears them. The offsets must match those in
// EncodeArchiveHeader.
void DecodeArchiveHeader(const uint8_t b[kFullHeaderSize], ArchiveHeader* h) {
  h->magic = Get32(b);
  h->headerSize = Get32(b + 4);
  h->archiveSize32 = Get32(b + 8);
  h->version = Get16(b + 12);
  h->sectorShift = Get16(b + 14);
  h->hashTablePos32 = Get32(b + 16);
  h->blockTablePos32 = Get32(b + 20);
  h->hashCount = Get32(b + 24);
  h->blockCount = Get32(b + 28);
  h->extBlockTablePos = Get64(b + 32);
  h->hashTablePosHigh = Get16(b + 40);
  h->blockTablePosHigh = Get16(b + 42);
  h->archiveSize64 = Get64(b + 44);
  h->betTablePos = Get64(b + 52);
  h->hetTablePos = Get64(b + 60);
  h->hashTableSize = Get64(b + 68);
  h->blockTableSize = Get64(b + 76);
  h->extBlockTableSize = Get64(b + 84);
  h->hetTableSize = Get64(b + 92);
  h->betTableSize = Get64(b + 100);
  h->rawChunkSize = Get32(b + 108);
  memcpy(h->blockTableMD5, b + 112, 16);
  memcpy(h->hashTableMD5, b + 128, 16);
  memcpy(h->extBlockTableMD5, b + 144, 16);
  memcpy(h->betTableMD5, b + 160, 16);
  memcpy(h->hetTableMD5, b + 176, 16);
  memcpy(h->headerMD5, b + 192, 16);
}

// Fills all 208 bytes for any version; the caller decides how many reach the file. The header
// digest copied last is the struct's old one, so it has to be recomputed afterwards where it
// matters.
void EncodeArchiveHeader(const ArchiveHeader& h, uint8_t b[kFullHeaderSize]) {
  Put32(b, h.magic);
  Put32(b + 4, h.headerSize);
  Put32(b + 8, h.archiveSize32);
  Put16(b + 12, h.version);
  Put16(b + 14, h.sectorShift);
  Put32(b + 16, h.hashTablePos32);
  Put32(b + 20, h.blockTablePos32);
  Put32(b + 24, h.hashCount);
  Put32(b + 28, h.blockCount);
  Put64(b + 32, h.extBlockTablePos);
  Put16(b + 40, h.hashTablePosHigh);
  Put16(b + 42, h.blockTablePosHigh);
  Put64(b + 44, h.archiveSize64);
  Put64(b + 52, h.betTablePos);
  Put64(b + 60, h.hetTablePos);
  Put64(b + 68, h.hashTableSize);
  Put64(b + 76, h.blockTableSize);
  Put64(b + 84, h.extBlockTableSize);
  Put64(b + 92, h.hetTableSize);
  Put64(b + 100, h.betTableSize);
  Put32(b + 108, h.rawChunkSize);
  memcpy(b + 112, h.blockTableMD5, 16);
  memcpy(b + 128, h.hashTableMD5, 16);
  memcpy(b + 144, h.extBlockTableMD5, 16);
  memcpy(b + 160, h.betTableMD5, 16);
  memcpy(b + 176, h.hetTableMD5, 16);
  memcpy(b + 192, h.headerMD5, 16);
}

// Each size ends at a field boundary: 32 stops before the extended table position, 44 after the
// high position words, 68 after hetTablePos and 208 after the last digest.
uint32_t HeaderSizeForVersion(uint16_t version) {
  switch (version) {
    case 0: return 32;
    case 1: return 44;
    case 2: return 68;
    case 3: return 208;
    default: return 68;
  }
}

// F is the file size that positions are held against. The result is stored in out just for a valid
// header, so a rejected one leaves it untouched.
HeaderCheck CheckArchiveHeader(const uint8_t bytes[kFullHeaderSize], uint64_t F, ArchiveHeader* out) {
  // A private copy, because the part past a short header is cleared below.
  uint8_t b[kFullHeaderSize];
  memcpy(b, bytes, sizeof b);
  ArchiveHeader h;
  DecodeArchiveHeader(b, &h);
  if (h.magic != kHeaderMagic) return HeaderCheck::BadMagic;
  bool accepted = (h.version == 0 && h.headerSize == 32) || (h.version == 1 && h.headerSize == 44) ||
                  (h.version == 2 && (h.headerSize == 44 || h.headerSize == 68)) ||
                  (h.version >= 3 && h.headerSize >= kFullHeaderSize);
  if (!accepted || h.sectorShift > kMaxSectorShift) return HeaderCheck::BadVersionOrSize;
  if (h.version <= 2) {
    // Fields past a short header are derived or zero.
    uint32_t keep = h.version == 0 ? 32 : 44;
    // For version 0 this also zeroes the extended table position and the high words, which would
    // otherwise be picked up from whatever follows the 32 bytes.
    memset(b + keep, 0, sizeof b - keep);
    DecodeArchiveHeader(b, &h);
    // Just the first 44 bytes were kept, which is exactly a version 1 header.
    if (h.version == 2) h.version = 1;
    uint64_t H = h.HashTablePosition(), B = h.BlockTablePosition(), E = h.extBlockTablePos;
    h.rawChunkSize = 0;
    // This wraps if the block table lies below the hash table, but the order check further down
    // then rejects the header.
    h.hashTableSize = B - H;
    h.blockTableSize = E ? E - B : uint64_t(h.blockCount) * 16;
    h.extBlockTableSize = E ? uint64_t(h.blockCount) * 2 : 0;
    // Without an extended table the smaller of the two ends wins: a block table at 0x1000 with 16
    // entries ends at 0x1100, so a stored size of 0x2000 becomes 0x1100.
    uint64_t blockEnd = B + uint64_t(h.blockCount) * 16;
    if (E)
      h.archiveSize64 = E + uint64_t(h.blockCount) * 2;
    else
      h.archiveSize64 = (blockEnd < (uint64_t(1) << 32) && blockEnd < h.archiveSize32) ? blockEnd : h.archiveSize32;
  }
  // Read again because version 3 and later skip the branch above.
  uint64_t H = h.HashTablePosition(), B = h.BlockTablePosition(), E = h.extBlockTablePos;
  if (H == 0) return HeaderCheck::HashTableAtZero;
  if (H > F) return HeaderCheck::HashTableBeyondFile;
  if (B < H) return HeaderCheck::BlockTableBelowHashTable;
  if (B > F) return HeaderCheck::BlockTableBeyondFile;
  // The block table may touch or overlap the hash table but not leave a gap: 16 entries at 0x1000
  // allow it no higher than 0x1100.
  if (H + uint64_t(h.hashCount) * 16 < B) return HeaderCheck::GapBetweenTables;
  if (E > F) return HeaderCheck::ExtTableBeyondFile;
  if (E != 0 && E < B) return HeaderCheck::ExtTableBelowBlockTable;
  if (B + uint64_t(h.blockCount) * 16 < E) return HeaderCheck::GapBeforeExtTable;
  // With no extended table this still refuses a block count above half the file size.
  if (E + uint64_t(h.blockCount) * 2 > F) return HeaderCheck::ExtTableEndBeyondFile;
  // Older versions may claim more than the file holds; a size past the end is refused from version
  // 3 on.
  if (h.version >= 3 && h.archiveSize64 > F) return HeaderCheck::ArchiveSizeBeyondFile;
  *out = h;
  return HeaderCheck::Valid;
}

// Starts at the archive's current base and goes on in 512-byte steps. With the last-header flag it
// runs to the end first, then returns to the last valid header for a second pass that accepts it.
bool SearchArchiveHeader(Archive* a, uint32_t flags) {
  HKFILE file = a->file;
  const bool streamed = flags & kOpenStreamed;
  const bool repairDisabled = GetGlobalState().repairDisabled.load() != 0;
  const uint64_t F = KFileGetFileSize(file);
  uint8_t window[kWindowSize];
  uint64_t windowPos = 0;
  uint32_t windowCount = 0;
  bool haveWindow = false;
  uint64_t c = a->archiveBase;
  bool repaired = false, lastHeader = flags & kOpenLastHeader, found = false;
  uint64_t remembered = 0;

  for (;;) {
    bool ended = false;
    // Step 2: the candidate must lie in the window with as many bytes as the
    // file has for it (up to a whole header).
    uint64_t need = F > c ? F - c : 0;
    if (need > kFullHeaderSize) need = kFullHeaderSize;
    // The position is compared before subtracting, so the unsigned differences cannot wrap. Near
    // the end of the file, need shrinks to what is left, which avoids rereading for bytes that do
    // not exist.
    bool inside = haveWindow && c >= windowPos && c - windowPos < windowCount && windowCount - (c - windowPos) >= need;
    if (!inside) {
      if (streamed && !IsRangeLocal(GetFileStream(file), c, kWindowSize)) {
        Fail(KFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
        return false;
      }
      uint32_t got = 0;
      if (!KFileReadFileAt(file, window, c, kWindowSize, &got)) {
        if (HasDownloadFailure()) {
          Fail(KFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", a->name);
          return false;
        }
        // A failed read counts as an empty window, which ends the search just below.
        got = 0;
      }
      haveWindow = true;
      windowPos = c;
      windowCount = got;
      if (got < kMinimumCandidate || c + kMinimumCandidate > F) ended = true;
    }
    if (!ended) {
      // Zero-filled, so bytes the file does not have read as zero.
      uint8_t candidate[kFullHeaderSize] = {};
      uint32_t available = windowCount - uint32_t(c - windowPos);
      memcpy(candidate, window + (c - windowPos), available < kFullHeaderSize ? available : kFullHeaderSize);
      uint32_t magic = Get32(candidate);
      bool valid = false;
      if (magic == kUserDataMagic && Get32(candidate + 8) != 0) {
        // A user-data header points forward to the archive header; one whose
        // offset is 0 would point at itself and counts as no header.
        a->userDataPosition = c + kUserDataHeaderSize;
        a->userDataSize = Get32(candidate + 4);
        // The offset counts from the user-data header itself: 0x400 stored at position 0 makes
        // 0x400 the next candidate. Being nonzero, it moves the search forward.
        c += Get32(candidate + 8);
        a->archiveBase = c;
        continue;
      }
      if (magic == kHeaderMagic) {
        valid = true;
        uint32_t version = Get16(candidate + 12), size = Get32(candidate + 4);
        if (version >= 3 && size >= kFullHeaderSize) {
          uint8_t digest[16];
          Kobrinth::MD5::Digest(digest, candidate, 192);
          if (memcmp(digest, candidate + 192, 16) != 0) {
            Report(KFILE_ERROR_NOT_ARCHIVE, Core::kSeverityArchive, "%s - Failed to validate archive header hash - %s",
                   "s_OpenArchive", a->name);
            valid = false;
            if (!streamed && !repairDisabled && GetArchiveHooks().repairHeaderV3(file, candidate, c, available)) {
              // The digest is computed again over the repaired bytes, so the hook's own success is
              // not enough to accept the header.
              Kobrinth::MD5::Digest(digest, candidate, 192);
              valid = memcmp(digest, candidate + 192, 16) == 0;
              if (valid) {
                haveWindow = false;  // the window holds the damaged bytes
              }
            }
          }
        }
        // Decoding into a local keeps the archive's header at the last valid one, which the second
        // pass relies on.
        ArchiveHeader h;
        if (valid && CheckArchiveHeader(candidate, F, &h) == HeaderCheck::Valid) {
          a->header = h;
        } else {
          valid = false;
        }
      }
      if (valid) {
        remembered = c;
        a->archiveEnd = c + a->header.archiveSize64;
        if (!lastHeader) {
          a->archiveBase = c;
          // A shift of 3 gives 4096-byte sectors.
          a->params.sectorSize = 512u << a->header.sectorShift;
          SetFileBaseOffset(file, c);
          return true;
        }
        // The next archive may follow this one's end; a zero-sized archive
        // must not keep the search in place.
        uint64_t next = RoundUp512(a->archiveEnd);
        // An archive at 0 that ends at 0x1234 puts the next candidate at 0x1400.
        c = next > c ? next : c + 512;
        found = true;
        continue;
      }
      // Step 4: no valid header at c.
      if (flags & kOpenNoScan) {
        // Without scanning, this one position is all there is, so a repair is tried once; repaired
        // stops a second attempt from looping.
        if (repaired || streamed || repairDisabled || !GetArchiveHooks().repairHeader(file, windowPos, windowCount)) {
          break;
        }
        repaired = true;
        haveWindow = false;
        continue;
      }
      c += 512;
      continue;
    }
    // Step 7: end of the search.
    if (lastHeader && found) {
      // The window has moved on, so it is dropped and the header is read anew.
      c = remembered;
      lastHeader = false;
      haveWindow = false;
      continue;
    }
    break;
  }
  Fail(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE - %s", a->name);
  return false;
}

bool WriteArchiveHeader(Archive* a) {
  if (!a->file) return false;
  ArchiveHeader& h = a->header;
  uint32_t size = HeaderSizeForVersion(h.version);
  h.magic = kHeaderMagic;
  h.headerSize = size;
  h.archiveSize32 = uint32_t(h.archiveSize64);
  uint16_t shift = 0;
  // Inverts the shift used when opening: 16384 / 512 is 32, which gives 5. A size that is no power
  // of two rounds down.
  for (uint32_t s = a->params.sectorSize / 512; s > 1; s /= 2) ++shift;
  h.sectorShift = shift;
  uint8_t bytes[kFullHeaderSize];
  EncodeArchiveHeader(h, bytes);
  if (h.version >= 2) {
    // Must follow the encoding, since it covers the first 192 encoded bytes. Version 2 writes 68
    // bytes, so there the digest stays in memory.
    Kobrinth::MD5::Digest(bytes + 192, bytes, 192);
    memcpy(h.headerMD5, bytes + 192, 16);
  }
  return WriteFileAt(a->file, bytes, 0, size);
}

bool WriteUserDataHeader(Archive* a, uint32_t U) {
  int32_t r = a->params.rawChunkSize;
  // Chunks below 512 bytes are refused when there is user data; zero or a negative size means no
  // chunking here.
  if (U > 0 && r >= 1 && r <= 511) return false;
  a->userDataPosition = kUserDataHeaderSize;
  a->userDataSize = U;
  uint64_t stored = U;
  uint64_t base = RoundUp512(uint64_t(U) + kUserDataHeaderSize);
  if (r > 0 && base > uint64_t(r)) {
    // Once the area exceeds one chunk, 16 bytes are added per chunk. A base of 40960 with
    // 16384-byte chunks gives k = 2, so 48 bytes for three chunks, and the base is rounded again
    // to fit them.
    uint64_t k = (base - 1) / uint64_t(r);
    stored = uint64_t(U) + 16 * (k + 1);
    base = RoundUp512(stored + kUserDataHeaderSize);
  }
  a->archiveBase = base;
  // Covers just the header for now and takes its size from the struct, so headerSize must be set
  // before this call.
  a->archiveEnd = base + a->header.headerSize;
  uint8_t bytes[kUserDataHeaderSize];
  Put32(bytes, kUserDataMagic);
  // The file records the size with the added bytes, while userDataSize keeps the plain one.
  Put32(bytes + 4, uint32_t(stored));
  Put32(bytes + 8, uint32_t(base));
  return WriteFileAt(a->file, bytes, 0, kUserDataHeaderSize);
}

}  // namespace Kobrinth::Vexpak
