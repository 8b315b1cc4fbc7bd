#pragma once
// A partial file that keeps its bitfield and a 24-byte "ptv3" trailer at
// the end of the data file itself:
//
//   [0, size)                 the streamed file's bytes
//   [size, size + (n+7)/8)    chunk bitfield (chunk i: bit i & 7 of byte i >> 3)
//   trailer, little-endian:   u32 magic 0x33767470 ("ptv3"), u32 version 3,
//                             u32 file version, u64 data size, u32 chunk size
//
// and nothing after it.  Only the process that holds the ".lock" file
// writes bitfield and trailer.  Bits are written back at most once per 28
// seconds (plus offset mod 4096 ms) and only after the data they cover has
// been flushed to the disk, so a bit on disk never claims bytes that are not.
//
// Blocks on the disk.  Failures come back as false or null; disk-write
// failures report at severity 22, a full disk with code 11.

#include <array>
#include <cstdint>

#include "core/FileInfo.h"
#include "streaming/PartialFileBase.h"

namespace Kobrinth::Storage {

inline constexpr uint32_t kTrailerMagic = 0x33767470;  // "ptv3"
inline constexpr uint32_t kTrailerVersion = 3;
inline constexpr uint32_t kTrailerSize = 24;
inline constexpr uint32_t kPartialOpenMode = 0x620f;
inline constexpr uint32_t kWriteBackDelayMs = 28000;

struct PartialTrailer {
  uint32_t magic = kTrailerMagic;
  uint32_t version = kTrailerVersion;
  int32_t fileVersion = 0;
  uint64_t dataSize = 0;
  uint32_t chunkSize = 0;
};

void EncodeTrailer(const PartialTrailer& trailer, uint8_t out[kTrailerSize]);
PartialTrailer DecodeTrailer(const uint8_t in[kTrailerSize]);
// Magic, version 3 and a non-zero chunk size.
bool IsValidTrailer(const uint8_t in[kTrailerSize]);
bool IsValidTrailer(const uint8_t in[kTrailerSize], uint64_t size);
bool IsValidTrailer(const uint8_t in[kTrailerSize], uint64_t size, int32_t fileVersion);

class PartialFile : public PartialFileBase {
 public:
  PartialFile(uint64_t dataSize, int32_t fileVersion, uint32_t chunkSize);
  ~PartialFile() override;

  bool WriteChunks(const void* buffer, uint64_t offset, uint64_t size) override;
  bool FlushBitfield() override;
  bool Close() override;
  void NoteDirtyChunks(uint64_t first, uint64_t last) override;

  // Reads or makes the bitfield (see the file's rules); sets loaded.
  bool Load();
  bool CreateBitfield(bool full);
  bool WriteTrailer(bool flush);
  bool WriteBitfieldRange(uint64_t first, uint64_t last);
  bool RebuildHeader();
  void MarkComplete();

  // Wraps an open file: fresh takes the size from the handle with an empty
  // bitfield; otherwise size, chunk size, file version and bits come from
  // its trailer.  takeLock creates the ".lock" file.  Null on failure.
  static PartialFile* AdoptHandle(Kobrinth::File::StreamRecord* handle, bool fresh, bool takeLock);

  bool IsLoaded() const { return loaded_; }
  bool IsCreatedFull() const { return createdFull_; }
  int64_t GetDirtyFirst() const { return dirtyFirst_; }
  int64_t GetDirtyLast() const { return dirtyLast_; }
  Kobrinth::File::PreallocateParams& GetPreallocation() { return preallocation_; }

 private:
  friend PartialFile* OpenPartialFile(Kobrinth::File::LayerRef* stack, const char* path, uint64_t size,
                                      int32_t fileVersion, Kobrinth::File::PreallocateParams* params);
  uint64_t BitfieldOffset() const { return dataSize_; }
  uint64_t TrailerOffset() const { return dataSize_ + BitfieldBytes(GetChunkCount()); }
  bool FlushData();
  void SparsePass();

  Kobrinth::File::PreallocateParams preallocation_;
  int64_t dirtyFirst_ = -1;
  int64_t dirtyLast_ = -1;
  uint32_t lastWriteBack_ = 0;
  std::array<uint8_t, 16> digest_{};
  bool loaded_ = false;
  bool owned_ = false;
  bool createdFull_ = false;
  bool sparse_ = false;  // the request's sparse byte (PreallocateParams::reserved)
};

// Opens (creating) the partial file at path through stack (the layers
// below the streaming layer) and loads it; up to 11 attempts with growing
// pauses, given up at once after a disk-write failure or a cancelled
// reservation.  Null on failure.
PartialFile* OpenPartialFile(Kobrinth::File::LayerRef* stack, const char* path, uint64_t size, int32_t fileVersion,
                             Kobrinth::File::PreallocateParams* params);

// Reserves params.size bytes for the open file as its open mode allows
// (0x2000 fast, 0x4000 by writing zeros).  Free space is checked first: a
// reservation the disk cannot hold fails with file error 11 and a report
// (code 11, severity 22) instead of filling the disk.
bool ReserveSpace(Kobrinth::File::StreamRecord* handle, Kobrinth::File::PreallocateParams& params);
// The free-space check alone: true when the disk holds the file grown to size.
bool HasSpaceFor(Kobrinth::File::StreamRecord* handle, uint64_t size);

// Reads the trailer (and, when bitfield is given, the bits) of an open
// file; the file's length must be exactly size + bits + 24.  The bitfield
// is passed through the factory's Share.
bool ReadPartialTrailer(Kobrinth::File::StreamRecord* handle, ChunkBitfield** bitfield, uint32_t* chunkSize,
                        uint64_t* size, int32_t* fileVersion);

// The file is longer than 24 bytes and its last 24 bytes begin with the magic.
bool IsPartialFile(Kobrinth::File::StreamRecord* handle);
// A trailer at the end of the open file with size and file version.
bool HasPartialTrailer(Kobrinth::File::StreamRecord* handle, uint64_t size, int32_t fileVersion);

// Reads [from, to) of the file: true when its last 24 bytes are a valid
// trailer whose data size is to, or whose chunks are all set.
bool CheckTailComplete(Kobrinth::File::StreamRecord* handle, uint64_t from, uint64_t to);

}  // namespace Kobrinth::Storage
