/*
 * Keeps a streamed file as a data file of exact length plus a side file that records which chunks
 * have arrived. CreatePartialFile opens and sizes both, lays down an empty bitfield when the side
 * file does not match, and passes the handles and the lock to the constructor, which loads the
 * bits. WriteChunks stores data, sets the bits in memory and calls FlushBitfield, which flushes
 * the data before WriteSplitMeta records the bits. A crash between those steps therefore costs a
 * repeated fetch, not a bit for data that never reached the disk.
 */
#include "streaming/SplitPartialFile.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/File.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/PartialFile.h"
#include "streaming/StorageIO.h"

namespace Kobrinth::Storage {
using Kobrinth::File::LayerRef;
using Kobrinth::File::StreamRecord;
using namespace Kobrinth::Storage::StorageIO;

void EncodeSplitMetaHeader(const SplitMetaHeader& h, uint8_t out[kSplitMetaHeaderSize]) {
  std::memcpy(out, kSplitMetaMagic, 8);
  Put64(out + 8, h.dataSize);
  // The cast keeps the bit pattern, so a negative version survives the round trip: -5 is stored as
  // 0xFFFFFFFB and decodes to -5.
  Put32(out + 16, static_cast<uint32_t>(h.fileVersion));
  Put32(out + 20, h.chunkSize);
}

bool DecodeSplitMetaHeader(const uint8_t in[kSplitMetaHeaderSize], SplitMetaHeader& h) {
  if (std::memcmp(in, kSplitMetaMagic, 8) != 0) return false;
  h.dataSize = Get64(in + 8);
  h.fileVersion = static_cast<int32_t>(Get32(in + 16));
  h.chunkSize = Get32(in + 20);
  return true;
}

// Each output pointer may be null. The number of bits read comes from the bitfield, not from the
// header, so check the file with IsSplitMetaValid first. If reading the bits fails, the header
// outputs have already been set.
bool ReadSplitMeta(StreamRecord* meta, uint64_t* size, uint32_t* chunkSize, int32_t* fileVersion,
                   ChunkBitfield* bitfield, LayerRef* layers) {
  if (!meta) return false;
  LayerRef stack = StackOr(layers);
  uint8_t bytes[kSplitMetaHeaderSize];
  SplitMetaHeader h;
  if (!ReadExactOn(stack, meta, bytes, 0, kSplitMetaHeaderSize) || !DecodeSplitMetaHeader(bytes, h)) return false;
  if (size) *size = h.dataSize;
  if (chunkSize) *chunkSize = h.chunkSize;
  if (fileVersion) *fileVersion = h.fileVersion;
  if (!bitfield || bitfield->byteCount == 0) return true;
  return ReadExactOn(stack, meta, bitfield->bits, kSplitMetaHeaderSize, bitfield->byteCount);
}

bool IsSplitMetaValid(StreamRecord* meta, uint64_t size, uint32_t chunkSize, int32_t fileVersion, LayerRef* layers) {
  if (!meta || chunkSize == 0) return false;
  uint64_t length = 0;
  if (!FileLength(meta, length)) return false;
  // The length is checked before anything is read. For 20 chunks the bitfield takes (20 + 7) / 8 =
  // 3 bytes, so only a file of 24 + 3 = 27 bytes passes.
  if (length != SplitMetaLength(BitfieldBytes(ChunkCount(size, chunkSize)))) return false;
  LayerRef stack = StackOr(layers);
  uint8_t bytes[kSplitMetaHeaderSize];
  SplitMetaHeader h;
  if (!ReadExactOn(stack, meta, bytes, 0, kSplitMetaHeaderSize) || !DecodeSplitMetaHeader(bytes, h)) return false;
  return h.dataSize == size && h.chunkSize == chunkSize && Magnitude(h.fileVersion) == Magnitude(fileVersion);
}

bool WriteSplitMeta(StreamRecord* meta, LockFile& lock, uint64_t size, uint32_t chunkSize, int32_t fileVersion,
                    const ChunkBitfield* bitfield, LayerRef* layers) {
  if (lock.IsMissing() && lock.IsStale(kLockStaleLimit)) lock.TryAcquire();
  if (lock.IsMissing()) return true;  // the lock's owner writes the metadata
  if (!meta) return false;
  LayerRef stack = StackOr(layers);
  uint8_t bytes[kSplitMetaHeaderSize];
  EncodeSplitMetaHeader(SplitMetaHeader{size, fileVersion, chunkSize}, bytes);
  bool ok = WriteExactOn(stack, meta, bytes, 0, kSplitMetaHeaderSize);
  const uint32_t count = bitfield ? bitfield->byteCount : 0;
  // The write stands before "&& ok" so that it is attempted even when the header failed, while the
  // earlier failure still decides the result.
  if (count > 0) ok = WriteExactOn(stack, meta, bitfield->bits, kSplitMetaHeaderSize, count) && ok;
  // Cuts off what a longer earlier bitfield left behind; IsSplitMetaValid rejects a file with
  // extra bytes.
  ok = Kobrinth::File::SetEndOfFile(meta, static_cast<int64_t>(SplitMetaLength(count)), 0) && ok;
  lock.Touch();
  return ok;
}

SplitPartialFile::SplitPartialFile(LayerRef stack, StreamRecord* data, StreamRecord* meta, const std::string& metaPath,
                                   LockFile&& lock, uint64_t size, int32_t fileVersion)
    : PartialFileBase(size, Kobrinth::Storage::GetChunkSize(), fileVersion), meta_(meta) {
  stack_ = std::move(stack);
  data_ = data;
  lock_ = std::move(lock);
  IBitfieldFactory* factory = GetBitfieldFactory();
  if (factory) {
    const uint64_t n = GetChunkCount();
    bitfield_ = factory->Share(metaPath.c_str(), n, factory->Create(n));
    if (!bitfield_) bitfield_ = factory->Create(n);
  }
  // Only a ".meta" file that describes exactly this file is believed; the
  // bits of any other would be read against the wrong chunks.
  if (bitfield_ && IsSplitMetaValid(meta_, dataSize_, chunkSize_, fileVersion_, &stack_)) {
    uint64_t metaSize = 0;
    uint32_t metaChunk = 0;
    int32_t metaVersion = 0;
    // A failed read may have filled part of the bitfield, so all bits are cleared and those chunks
    // count as missing.
    if (!ReadSplitMeta(meta_, &metaSize, &metaChunk, &metaVersion, bitfield_, &stack_)) bitfield_->ClearAll();
  }
  complete_ = IsRangeLocal(0, dataSize_);
}

SplitPartialFile::~SplitPartialFile() { Close(); }

bool SplitPartialFile::WriteChunks(const void* buffer, uint64_t offset, uint64_t size) {
  if (!IsChunkWriteAllowed(offset, size)) return false;
  // An empty write must leave here: at offset 0, offset + size - 1 below would wrap around to a
  // huge chunk number.
  if (size == 0) return true;
  if (!WriteData(buffer, offset, size)) {
    ReportPartialFileError(Kobrinth::File::GetLastError(),
                           "Storage::SplitPartialFile::WriteChunks - Failed to write to disk - %s",
                           data_ && data_->path ? data_->path : "");
    return false;
  }
  StartDataWriteBack(offset, size);
  const uint64_t c = chunkSize_;
  // Both ends are inclusive. With 65536-byte chunks, offset 65536 and size 131072 give chunks 1 to
  // 196607 / 65536 = 2.
  for (uint64_t i = offset / c; i <= (offset + size - 1) / c; ++i) {
    if (bitfield_) bitfield_->Set(i);
    if (tracker_) tracker_->Forget(static_cast<uint32_t>(i));
  }
  // The result is not passed on: the data is written and its bits are set in memory, and the next
  // flush writes the whole bitfield again.
  FlushBitfield();
  return true;
}

bool SplitPartialFile::FlushBitfield() {
  complete_ = false;
  complete_ = IsRangeLocal(0, dataSize_);
  // The data is flushed on the layers it was written through (never on the
  // streaming layer, which would not reach the disk) before its bits.
  if (!data_ || !Kobrinth::File::FlushOnStack(&stack_, data_)) return false;
  return WriteSplitMeta(meta_, lock_, dataSize_, chunkSize_, fileVersion_, bitfield_, &stack_);
}

bool SplitPartialFile::Close() {
  if (data_) {
    // Must come before the handles close, the bitfield goes and the lock is released, because the
    // flush uses all of them. A second Close finds data_ null and skips this block.
    FlushBitfield();
    if (meta_) Kobrinth::File::Close(meta_);
    Kobrinth::File::Close(data_);
    meta_ = nullptr;
    data_ = nullptr;
  }
  DestroyBitfield();
  lock_.Release();
  return true;
}

SplitPartialFile* CreatePartialFile(LayerRef* stack, const char* path, uint64_t size, int32_t fileVersion,
                                    Kobrinth::File::PreallocateParams* params) {
  if (!path || !*path) return nullptr;
  if (!EnsureParentDirectory(path)) return nullptr;
  LayerRef layers = StackOr(stack);
  const std::string metaPath = std::string(path) + ".meta";
  LockFile lock(std::string(path) + ".lock");
  for (uint32_t attempt = 0; attempt < 11; ++attempt) {
    // Tested before each attempt, because the status that ReserveSpace reports is copied back into
    // params below.
    if (params && params->status == Kobrinth::File::kPreallocateCancelled) break;
    StreamRecord* data = nullptr;
    if (Kobrinth::File::OpenOnStack(&layers, path, kPartialOpenMode, &data)) {
      // Asked before the side file is opened, since that open may create it and hide that it was
      // missing.
      bool metaMissing = Kobrinth::File::GetPathTypeOnStack(&layers, metaPath.c_str()) == Kobrinth::File::kPathNone;
      uint64_t length = 0;
      bool ok = FileLength(data, length);
      if (ok && length != size) {
        Kobrinth::File::PreallocateParams request;
        if (params) request = *params;
        request.size = size;
        if (!params) request.status = Kobrinth::File::kPreallocateFailed;
        // ReserveSpace's return value is not used; an error reported since this depth is what
        // marks the failure. That ends the call at once instead of using up the remaining
        // attempts.
        const int32_t depth = CurrentErrorDepth();
        ReserveSpace(data, request);
        if (params) params->status = request.status;
        if (HasPartialFileErrorSince(depth)) {  // the disk cannot hold it
          Kobrinth::File::Close(data);
          return nullptr;
        }
        Kobrinth::File::SetEndOfFile(data, static_cast<int64_t>(size), 0);
        // Bits written for another length say nothing about this data, so the side file is
        // rewritten even if it looks valid.
        metaMissing = true;
      }
      StreamRecord* meta = nullptr;
      if (ok && Kobrinth::File::OpenOnStack(&layers, metaPath.c_str(), kSplitMetaOpenMode, &meta)) {
        const uint32_t chunk = Kobrinth::Storage::GetChunkSize();
        bool written = true;
        if (metaMissing || !IsSplitMetaValid(meta, size, chunk, fileVersion, &layers)) {
          IBitfieldFactory* factory = GetBitfieldFactory();
          ChunkBitfield* empty = factory ? factory->Create(ChunkCount(size, chunk)) : nullptr;
          // Also true when another owner holds the lock, as WriteSplitMeta then writes nothing.
          // Without a factory there is no bitfield, and the attempt fails.
          written = empty && WriteSplitMeta(meta, lock, size, chunk, fileVersion, empty, &layers);
          if (factory) factory->Destroy(empty);
        }
        // From here the new object owns both handles and the lock. It builds its own bitfield and
        // reads the side file back, so the temporary one could be destroyed above.
        if (written) return new SplitPartialFile(layers, data, meta, metaPath, std::move(lock), size, fileVersion);
        Kobrinth::File::Close(meta);
      }
      Kobrinth::File::Close(data);
    }
    if (RefuseLinkAt(path) || RefuseLinkAt(metaPath.c_str())) return nullptr;
    // The attempt number indexes the delay table, which needs an entry for each of the 11
    // attempts.
    OpenRetrySleep(kOpenRetryDelays[attempt]);
  }
  return nullptr;
}

}  // namespace Kobrinth::Storage
