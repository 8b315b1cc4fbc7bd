#pragma once
// The Vexpak archive header and user-data header: their on-disk forms, the
// validation of a header candidate, the header search of an archive open,
// and the writing of both headers.
//
// The search and the writers block on the archive file's IO; failures come
// back as false with the last error and a report (see ArchiveHeader.cpp).

#include <cstdint>

namespace Kobrinth::Vexpak {

class Archive;

inline constexpr uint32_t kHeaderMagic = 0x1A505856;    // 'V' 'X' 'P' 0x1A
inline constexpr uint32_t kUserDataMagic = 0x1B505856;  // 'V' 'X' 'P' 0x1B
inline constexpr uint32_t kFullHeaderSize = 208;
inline constexpr uint32_t kUserDataHeaderSize = 12;

// The archive's 208-byte header copy, field by field (host order).
struct ArchiveHeader {
  uint32_t magic = 0;
  uint32_t headerSize = 0;
  uint32_t archiveSize32 = 0;
  uint16_t version = 0;
  uint16_t sectorShift = 0;
  uint32_t hashTablePos32 = 0;
  uint32_t blockTablePos32 = 0;
  uint32_t hashCount = 0;
  uint32_t blockCount = 0;
  uint64_t extBlockTablePos = 0;
  uint16_t hashTablePosHigh = 0;
  uint16_t blockTablePosHigh = 0;
  uint64_t archiveSize64 = 0;
  uint64_t betTablePos = 0;
  uint64_t hetTablePos = 0;
  uint64_t hashTableSize = 0;
  uint64_t blockTableSize = 0;
  uint64_t extBlockTableSize = 0;
  uint64_t hetTableSize = 0;
  uint64_t betTableSize = 0;
  uint32_t rawChunkSize = 0;
  uint8_t blockTableMD5[16] = {};
  uint8_t hashTableMD5[16] = {};
  uint8_t extBlockTableMD5[16] = {};
  uint8_t betTableMD5[16] = {};
  uint8_t hetTableMD5[16] = {};
  uint8_t headerMD5[16] = {};

  uint64_t HashTablePosition() const { return (uint64_t(hashTablePosHigh) << 32) | hashTablePos32; }
  uint64_t BlockTablePosition() const { return (uint64_t(blockTablePosHigh) << 32) | blockTablePos32; }
};

// Little-endian conversion of the 208-byte record.
void DecodeArchiveHeader(const uint8_t bytes[kFullHeaderSize], ArchiveHeader* out);
void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t bytes[kFullHeaderSize]);

// The header size the writer uses for a format version.
uint32_t HeaderSizeForVersion(uint16_t version);

// Outcome of the checks of a header candidate, in the order they are made.
enum class HeaderCheck {
  Valid,
  BadMagic,
  BadVersionOrSize,
  HashTableAtZero,
  HashTableBeyondFile,
  BlockTableBelowHashTable,
  BlockTableBeyondFile,
  GapBetweenTables,
  ExtTableBeyondFile,
  ExtTableBelowBlockTable,
  GapBeforeExtTable,
  ExtTableEndBeyondFile,
  ArchiveSizeBeyondFile,
};

// Checks the 208 bytes of a candidate (missing bytes zero) against the file
// size F; on success *out holds the header copy with the derived fields of
// formats 0 and 1 (a format-2 header becomes format 1).  The format-3 MD5 is
// checked by the search, not here.  Pure; no errors set.
HeaderCheck CheckArchiveHeader(const uint8_t bytes[kFullHeaderSize], uint64_t fileSize, ArchiveHeader* out);

// The header search of an open on the archive's file (archive->file set,
// archive base 0): sets the header copy, archive base and end, user-data
// position and size, and the sector size.  False: last error 108 or 2100 and
// a report.
bool SearchArchiveHeader(Archive* archive, uint32_t openFlags);

// Writes the header at position 0 of the archive's file (the archive base).
bool WriteArchiveHeader(Archive* archive);
// Places the archive base after the user data and writes the 12-byte
// user-data header at position 0 of the file.
bool WriteUserDataHeader(Archive* archive, uint32_t userDataSize);

}  // namespace Kobrinth::Vexpak
