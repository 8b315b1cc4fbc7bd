#pragma once
// Test toolkit: writes Vexpak archives (user-data header, header, stored
// files, listfile, attributes, hash, block and extended block tables) from
// the library's own primitives, and patches their bytes for hostile
// variants.  Images are kept as segments so that sparse fixtures with data
// past 4 GiB cost no memory; WriteImage writes them with holes.
//
// Used by the archive tests, and meant for the reader, writer and fuzzer
// tests that follow.  Plain value types; no locking; failures throw
// std::runtime_error.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kobtest::vexpak {

struct ToolkitFile {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t extraFlags = 0;        // ORed into the block flags (KFILE_BLOCK_IN_USE is always set)
  bool compressOnePiece = false;  // stored as one zlib piece (KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE)
  uint16_t locale = 0;
  uint8_t platform = 0;
  int64_t position = -1;  // header-relative; -1: after the previous file
  bool inListfile = true;
  uint32_t crc32 = 0;
  uint64_t fileTime = 0;
  uint8_t md5[16] = {};
  bool delta = false;
};

struct ToolkitArchive {
  uint16_t version = 1;
  uint32_t headerSize = 0;  // 0: the writer's size for the version
  uint16_t sectorShift = 3;
  uint32_t hashCount = 16;
  std::vector<ToolkitFile> files;
  bool writeListfile = true;
  bool customListfile = false;  // use listfileText instead of the names
  std::string listfileText;
  uint32_t attributeFlags = 0;    // 0: no "(attributes)"; else 1 CRC, 2 time, 4 MD5, 8 delta bits
  bool customAttributes = false;  // store attributesContent as "(attributes)" instead
  std::vector<uint8_t> attributesContent;
  bool compressHashTable = false;
  bool compressBlockTable = false;
  bool extendedTable = false;  // also made when a position needs more than 32 bits
  uint32_t rawChunkSize = 0;   // format 3: table MD5s are checked when above 0
  uint64_t prefixBytes = 0;    // junk before the header (no user-data header)
  uint32_t userDataSize = 0;   // a user-data header at 0 and this much user data
  // Changes the plain hash and block tables (16 bytes per entry, little-endian)
  // before they are compressed and scrambled: hostile entries.
  std::function<void(std::vector<uint8_t>& hashTable, std::vector<uint8_t>& blockTable)> tamperTables;
};

// Little-endian field access for tamperTables.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset);
void Set32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

struct Layout {
  uint64_t base = 0;  // file position of the header
  uint32_t headerSize = 0;
  uint64_t hashTablePos = 0, blockTablePos = 0, extTablePos = 0;  // header-relative
  uint64_t hashTableStored = 0, blockTableStored = 0;
  uint64_t archiveSize = 0;
  uint32_t blockCount = 0;
  std::vector<uint64_t> filePositions;  // header-relative, one per block
};

struct Image {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments;  // (file offset, bytes)
  uint64_t size = 0;
  Layout layout;

  // The whole file as bytes (for images without big holes).
  std::vector<uint8_t> Flat() const;
  void Patch(uint64_t fileOffset, const void* bytes, size_t count);
  void Patch16(uint64_t fileOffset, uint16_t value);
  void Patch32(uint64_t fileOffset, uint32_t value);
  void Patch64(uint64_t fileOffset, uint64_t value);
  // Header fields by their offset in the header.
  void PatchHeader16(uint32_t field, uint16_t value) { Patch16(layout.base + field, value); }
  void PatchHeader32(uint32_t field, uint32_t value) { Patch32(layout.base + field, value); }
  void PatchHeader64(uint32_t field, uint64_t value) { Patch64(layout.base + field, value); }
  // Recomputes the format-3 header MD5 after a patch.
  void RefreshHeaderMD5();
  // Cuts the file to this size.
  void Truncate(uint64_t newSize);
};

Image BuildArchive(const ToolkitArchive& archive);
// Writes the image (holes stay holes); throws when the file cannot be written.
void WriteImage(const Image& image, const std::string& path);
// BuildArchive + WriteImage; returns the path.
std::string WriteArchive(const ToolkitArchive& archive, const std::string& path);

// The listfile text the toolkit writes for these names (CR LF after each).
std::string ListfileText(const std::vector<std::string>& names);
std::vector<uint8_t> Bytes(const std::string& text);

}  // namespace kobtest::vexpak
