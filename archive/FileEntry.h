#pragma once
// The in-memory record of one stored file and the block flags that the whole
// library tests.

#include <cstdint>

namespace Kobrinth::Vexpak {

enum : uint32_t {
  KFILE_BLOCK_COMPRESSION_MASK = 0x0000FF00,
  KFILE_BLOCK_COMPRESSED = 0x00000200,
  KFILE_BLOCK_SCRAMBLE_MASK = 0x000F0000,
  KFILE_BLOCK_KEY_BY_POSITION = 0x00020000,
  KFILE_BLOCK_METADATA_MASK = 0x00F00000,
  KFILE_BLOCK_ONE_PIECE = 0x01000000,
  KFILE_BLOCK_DELETION_MARK = 0x02000000,
  KFILE_BLOCK_SECTOR_EXTRA = 0x04000000,
  KFILE_BLOCK_IN_USE = 0x80000000,
};

struct FileEntry {
  uint64_t position = 0;        // relative to the archive's start
  uint64_t compressedSize = 0;  // bytes stored in the archive
  uint64_t fileSize = 0;        // bytes of content
  uint32_t flags = 0;
  uint64_t fileTime = 0;
  uint32_t crc32 = 0;
  uint8_t md5[16] = {};
  uint8_t signatureFlag = 0;
  uint8_t deltaFlag = 0;
};

}  // namespace Kobrinth::Vexpak
