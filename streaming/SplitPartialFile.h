#pragma once
// A partial file whose data file has exactly the streamed file's length:
// the bitfield lives in a ".meta" side file (the data path + ".meta"),
// little-endian:
//
//   0   8 bytes  "PARTIAL1"
//   8   u64      data size
//   16  u32      file version
//   20  u32      chunk size
//   24  (n+7)/8  chunk bitfield (as in PartialFile)
//
// and nothing after it.  A ".meta" file is believed only when magic, data
// size, chunk size and file version match and its length is exactly right;
// any other ".meta" file is rewritten empty (every chunk fetched again).
// Bits are written after every WriteChunks, after the data has been flushed
// to the disk; only the holder of the ".lock" file writes them.
//
// Blocks on the disk; failures come back as false or null.

#include <cstdint>
#include <string>

#include "core/FileInfo.h"
#include "streaming/PartialFileBase.h"

namespace Kobrinth::Storage {

inline constexpr char kSplitMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
inline constexpr uint32_t kSplitMetaHeaderSize = 24;
inline constexpr uint32_t kSplitMetaOpenMode = 0x020f;

struct SplitMetaHeader {
  uint64_t dataSize = 0;
  int32_t fileVersion = 0;
  uint32_t chunkSize = 0;
};

void EncodeSplitMetaHeader(const SplitMetaHeader& header, uint8_t out[kSplitMetaHeaderSize]);
// False when the magic is wrong.
bool DecodeSplitMetaHeader(const uint8_t in[kSplitMetaHeaderSize], SplitMetaHeader& header);
// The length a ".meta" file of this bitfield has.
inline constexpr uint64_t SplitMetaLength(uint64_t bitfieldBytes) { return kSplitMetaHeaderSize + bitfieldBytes; }

// Reads header and bits (the bitfield's byte count of them); true when all
// were read and the magic is right.
// stack: the layers the file was opened on (null: those below streaming).
bool ReadSplitMeta(Kobrinth::File::StreamRecord* meta, uint64_t* size, uint32_t* chunkSize, int32_t* fileVersion,
                   ChunkBitfield* bitfield, Kobrinth::File::LayerRef* stack = nullptr);
// True when the ".meta" file describes exactly this file: magic, size,
// chunk size, file version and length.
bool IsSplitMetaValid(Kobrinth::File::StreamRecord* meta, uint64_t size, uint32_t chunkSize, int32_t fileVersion,
                      Kobrinth::File::LayerRef* stack = nullptr);
// Writes header and bits and sets the length (only while holding the lock,
// taking a stale lock over first; without it nothing is written and the
// result is true).
bool WriteSplitMeta(Kobrinth::File::StreamRecord* meta, LockFile& lock, uint64_t size, uint32_t chunkSize,
                    int32_t fileVersion, const ChunkBitfield* bitfield, Kobrinth::File::LayerRef* stack = nullptr);

class SplitPartialFile : public PartialFileBase {
 public:
  // Takes over both open handles and the lock; reads the ".meta" file.
  SplitPartialFile(Kobrinth::File::LayerRef stack, Kobrinth::File::StreamRecord* data,
                   Kobrinth::File::StreamRecord* meta, const std::string& metaPath, LockFile&& lock, uint64_t size,
                   int32_t fileVersion);
  ~SplitPartialFile() override;

  bool WriteChunks(const void* buffer, uint64_t offset, uint64_t size) override;
  bool FlushBitfield() override;
  bool Close() override;
  void NoteDirtyChunks(uint64_t, uint64_t) override {}

  Kobrinth::File::StreamRecord* GetMetaHandle() const { return meta_; }

 private:
  Kobrinth::File::StreamRecord* meta_ = nullptr;
};

// Opens (creating) the data file at path with its ".meta" and ".lock"
// files through stack; up to 11 attempts.  Null on failure.
SplitPartialFile* CreatePartialFile(Kobrinth::File::LayerRef* stack, const char* path, uint64_t size,
                                    int32_t fileVersion, Kobrinth::File::PreallocateParams* params);

}  // namespace Kobrinth::Storage
