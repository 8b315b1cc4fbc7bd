/*
 * Stores a file that is still being downloaded, with the record of which chunks are present kept
 * behind its data. OpenPartialFile opens or creates it and calls Load, which takes over the bits
 * and chunk size found on disk or lays out an empty record. WriteChunks then stores data, sets
 * bits in memory and widens a dirty range; FlushBitfield puts that range on disk later, and Close
 * writes what is left. The lock file decides whether FlushBitfield and RebuildHeader touch the
 * record, and both sync the data before set bits are written.
 */
#include "streaming/PartialFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/MD5.h"
#include "core/PosixLayer.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/StorageIO.h"

namespace Kobrinth::Storage {
namespace {

using Kobrinth::File::LayerRef;
using Kobrinth::File::StreamRecord;
using namespace Kobrinth::Storage::StorageIO;

// Limits the buffer CheckTailComplete allocates to 67,108,864 bytes; a longer range is answered
// with false.
constexpr uint64_t kMaxTailRead = 64u << 20;

// Close compares this digest with the one taken at load to notice bits that changed without
// passing through NoteDirtyChunks. A null bitfield gives all zeros.
std::array<uint8_t, 16> DigestOf(const ChunkBitfield* bits) {
  std::array<uint8_t, 16> d{};
  if (bits) Kobrinth::MD5::Digest(d.data(), bits->bits, bits->byteCount);
  return d;
}

bool ChunkSizeFitsPool(uint32_t chunkSize) {
  // One chunk travels through one pool buffer: a larger chunk would not fit.
  return !ChunkBufferPool::IsReady() || chunkSize <= ChunkBufferPool::GetBufferSize();
}

// A full disk can show up as the file layer's own code 11 or as errno moved up by 100; on Linux
// ENOSPC is 28, so that form is 128.
bool IsNoSpace(int32_t code) { return code == 11 || code == 100 + ENOSPC; }

}  // namespace

// Fields are stored one by one because the struct in memory has padding: the 64-bit size sits at
// the unaligned offset 12 and ends at 20, where the chunk size follows. DecodeTrailer must use the
// same offsets.
void EncodeTrailer(const PartialTrailer& t, uint8_t out[kTrailerSize]) {
  Put32(out, t.magic);
  Put32(out + 4, t.version);
  Put32(out + 8, static_cast<uint32_t>(t.fileVersion));
  Put64(out + 12, t.dataSize);
  Put32(out + 20, t.chunkSize);
}

PartialTrailer DecodeTrailer(const uint8_t in[kTrailerSize]) {
  PartialTrailer t;
  t.magic = Get32(in);
  t.version = Get32(in + 4);
  t.fileVersion = static_cast<int32_t>(Get32(in + 8));
  t.dataSize = Get64(in + 12);
  t.chunkSize = Get32(in + 20);
  return t;
}

namespace {

// A chunk size of 0 is refused here because the chunk count is later derived by dividing by it.
bool IsWellFormed(const PartialTrailer& t) {
  return t.magic == kTrailerMagic && t.version == kTrailerVersion && t.chunkSize != 0;
}

}  // namespace

bool IsValidTrailer(const uint8_t in[kTrailerSize]) { return IsWellFormed(DecodeTrailer(in)); }

bool IsValidTrailer(const uint8_t in[kTrailerSize], uint64_t size) {
  const PartialTrailer t = DecodeTrailer(in);
  return IsWellFormed(t) && t.dataSize == size;
}

// The file version must match exactly, sign included, whereas Load compares magnitudes only.
bool IsValidTrailer(const uint8_t in[kTrailerSize], uint64_t size, int32_t fileVersion) {
  const PartialTrailer t = DecodeTrailer(in);
  return IsWellFormed(t) && t.dataSize == size && t.fileVersion == fileVersion;
}

PartialFile::PartialFile(uint64_t dataSize, int32_t fileVersion, uint32_t chunkSize)
    : PartialFileBase(dataSize, chunkSize, fileVersion) {}

// Only OpenPartialFile sets owned_. A file made by AdoptHandle leaves its handle open here unless
// Close was called explicitly.
PartialFile::~PartialFile() {
  if (owned_) Close();
}

bool PartialFile::FlushData() { return data_ && Kobrinth::File::FlushOnStack(&stack_, data_); }

// Keeps one range that spans all dirty chunks, with -1 for none: chunks 2 to 3 and then 10 to 11
// give 2 to 11. The clean chunks between are written again with their current bits, which does no
// harm. A range past the end is clipped or ignored.
void PartialFile::NoteDirtyChunks(uint64_t first, uint64_t last) {
  const uint64_t n = GetChunkCount();
  if (n == 0 || first >= n) return;
  last = std::min(last, n - 1);
  if (first > last) return;
  const auto f = static_cast<int64_t>(first), l = static_cast<int64_t>(last);
  dirtyFirst_ = dirtyFirst_ < 0 ? f : std::min(dirtyFirst_, f);
  dirtyLast_ = dirtyLast_ < 0 ? l : std::max(dirtyLast_, l);
}

bool PartialFile::CreateBitfield(bool full) {
  IBitfieldFactory* factory = GetBitfieldFactory();
  if (!factory) return false;
  // The old bitfield goes first, so a failure below leaves the file without one; callers must
  // treat false as the end of this file's use.
  DestroyBitfield();
  const uint64_t n = GetChunkCount();
  ChunkBitfield* bits = factory->Create(n);
  if (!bits) {
    ReportPartialFileError(0, "Storage::PartialFile::CreateBitfield - no memory for %llu chunks",
                           static_cast<unsigned long long>(n));
    return false;
  }
  if (full) bits->SetAll();
  complete_ = full;
  createdFull_ = full;
  // Only the pointer that Share returns is used from here on, since it may differ from the one
  // that was created.
  bitfield_ = factory->Share(data_ ? data_->path : "", n, bits);
  return bitfield_ != nullptr;
}

bool PartialFile::WriteTrailer(bool flush) {
  PartialTrailer t;
  t.fileVersion = fileVersion_;
  t.dataSize = dataSize_;
  t.chunkSize = chunkSize_;
  uint8_t bytes[kTrailerSize];
  EncodeTrailer(t, bytes);
  if (!WriteData(bytes, TrailerOffset(), kTrailerSize)) return false;
  return !flush || FlushData();
}

// Writes whole bytes, so chunks 10 to 20 become bytes 1 to 2 and the neighbouring bits in them go
// along. The range is cut at the bitfield's last byte so that it cannot run into the trailer.
bool PartialFile::WriteBitfieldRange(uint64_t first, uint64_t last) {
  // A process without the lock tries to take it over once it has gone stale, so that the record is
  // still kept up when the former holder is gone.
  if (lock_.IsMissing() && lock_.IsStale(kLockStaleLimit)) lock_.TryAcquire();
  if (lock_.IsMissing()) return true;  // the owner of the lock writes the metadata
  if (!bitfield_) return false;
  if (bitfield_->byteCount == 0) return true;
  const uint64_t firstByte = first >> 3;
  const uint64_t lastByte = std::min<uint64_t>(last >> 3, bitfield_->byteCount - 1);
  if (firstByte > lastByte) return true;
  // The data first: a bit on disk must never claim bytes still in a cache.
  if (!FlushData()) return false;
  if (!WriteData(bitfield_->bits + firstByte, BitfieldOffset() + firstByte, lastByte - firstByte + 1)) return false;
  lock_.Touch();
  return true;
}

bool PartialFile::FlushBitfield() {
  // After a failure the range and the time stay as they were, so the next write past the delay or
  // Close tries again. Without the lock the write counts as done and the range is dropped.
  if (dirtyFirst_ < 0) return true;
  if (!WriteBitfieldRange(static_cast<uint64_t>(dirtyFirst_), static_cast<uint64_t>(dirtyLast_))) return false;
  dirtyFirst_ = dirtyLast_ = -1;
  lastWriteBack_ = static_cast<uint32_t>(WriteBackNow());
  return true;
}

bool PartialFile::WriteChunks(const void* buffer, uint64_t offset, uint64_t size) {
  if (!IsChunkWriteAllowed(offset, size)) return false;
  // Must come before the last chunk is computed: offset + size - 1 would wrap for an empty write
  // at offset 0.
  if (size == 0) return true;
  if (!WriteData(buffer, offset, size)) {
    ReportPartialFileError(Kobrinth::File::GetLastError(),
                           "Storage::PartialFile::WriteChunks - Failed to write to disk - %s",
                           data_ && data_->path ? data_->path : "");
    return false;
  }
  // The data starts on its way to the disk now, so that the sync that must
  // come before its bits are written finds little left to do.
  StartDataWriteBack(offset, size);
  const uint64_t c = chunkSize_;
  // With chunks of 100, a write of 200 bytes at offset 100 covers chunks 1 to 2. Every chunk
  // touched is marked as present, so partial chunks must not come this way unless this write
  // completes them.
  const uint64_t first = offset / c, last = (offset + size - 1) / c;
  for (uint64_t i = first; i <= last; ++i) {
    if (bitfield_) bitfield_->Set(i);
    if (tracker_) tracker_->Forget(static_cast<uint32_t>(i));
  }
  NoteDirtyChunks(first, last);
  // The unsigned 32-bit difference stays right when the clock wraps: from 0xFFFFFF00 to 0x100 is
  // 512 ms.
  const uint32_t elapsed = static_cast<uint32_t>(WriteBackNow()) - lastWriteBack_;
  // The write that completes the file records it at once (the data synced
  // first): a finished download is never fetched again, even when the
  // process dies while the file is still open.
  if (elapsed >= static_cast<uint32_t>(offset % 4096) + kWriteBackDelayMs || (bitfield_ && bitfield_->AllSet()))
    FlushBitfield();
  return true;
}

bool PartialFile::Close() {
  if (loaded_) {
    // Bits may have been changed directly in the bitfield, without a dirty range. A digest that
    // differs from the loaded one therefore marks all chunks for writing.
    if (DigestOf(bitfield_) != digest_ && GetChunkCount() > 0) NoteDirtyChunks(0, GetChunkCount() - 1);
    // Also a pending range whose bits match the load again: a deferred
    // write-back may have put other bits on disk meanwhile.
    FlushBitfield();
  }
  // The handle is closed after the flush, which still needs it. Clearing data_ and loaded_ makes a
  // second Close do nothing.
  if (data_) {
    Kobrinth::File::Close(data_);
    data_ = nullptr;
  }
  loaded_ = false;
  return true;
}

// Lays out the whole tail: length first, then bits, then the trailer, which is written last and
// flushed. The exact length matters because ReadPartialTrailer finds the trailer from the end of
// the file. For 16 chunks the total is size + 2 + 24. Needs the lock and a bitfield.
bool PartialFile::RebuildHeader() {
  if (lock_.IsMissing() || !bitfield_) return false;
  const uint64_t total = TrailerOffset() + kTrailerSize;
  bool ok = true;
  uint64_t length = 0;
  if (!FileLength(data_, length)) ok = false;
  if (ok && length != total) ok = Kobrinth::File::SetEndOfFile(data_, static_cast<int64_t>(total), 0);
  // With no bit set there is no claim about data, so the sync can be left out.
  if (ok && bitfield_->CountSet() > 0) ok = FlushData();
  if (ok && bitfield_->byteCount > 0) ok = WriteData(bitfield_->bits, BitfieldOffset(), bitfield_->byteCount);
  if (ok) ok = WriteTrailer(true);
  if (ok) {
    lock_.Touch();
    return true;
  }
  // The code is read before FlushData, which may replace it with its own error.
  const int32_t code = Kobrinth::File::GetLastError();
  FlushData();
  if (IsNoSpace(code)) ReportPartialFileError(11, "Failed to create data archive - Insufficient disk space");
  ReportPartialFileError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk");
  return false;
}

// Changes memory only; the bits reach the disk with the next FlushBitfield or with Close.
void PartialFile::MarkComplete() {
  if (!bitfield_)
    CreateBitfield(true);
  else
    bitfield_->SetAll();
  complete_ = true;
  createdFull_ = true;
  if (GetChunkCount() > 0) NoteDirtyChunks(0, GetChunkCount() - 1);
}

bool PartialFile::Load() {
  if (loaded_ || !data_) return false;
  uint64_t length = 0;
  if (!FileLength(data_, length)) return false;
  lastWriteBack_ = static_cast<uint32_t>(WriteBackNow());
  // Exactly the streamed file's length: a finished download without a trailer.
  if (length == dataSize_) {
    if (!CreateBitfield(true)) return false;
    return RebuildHeader();
  }
  ChunkBitfield* bits = nullptr;
  uint32_t chunk = 0;
  uint64_t size = 0;
  int32_t version = 0;
  // The chunk size on disk wins over the configured one, because the bits only have meaning on the
  // grid they were written for. The sign of the file version is ignored: 7 and -7 match.
  if (ReadPartialTrailer(data_, &bits, &chunk, &size, &version) && size == dataSize_ &&
      Magnitude(version) == Magnitude(fileVersion_) && ChunkSizeFitsPool(chunk)) {
    DestroyBitfield();
    bitfield_ = bits;
    chunkSize_ = chunk;
    digest_ = DigestOf(bitfield_);
    complete_ = bitfield_->AllSet();
    return true;
  }
  // Another size, version or an oversized chunk: every chunk is fetched again.
  if (bits) {
    if (IBitfieldFactory* factory = GetBitfieldFactory()) factory->Destroy(bits);
  }
  // The layout starts over with the configured chunk size, and byte counts kept for the old grid
  // no longer apply. TrailerOffset depends on this value, so it is set before any size is
  // computed.
  chunkSize_ = Kobrinth::Storage::GetChunkSize();
  tracker_.reset();
  // The disk must hold the file before its bitfield is even made.
  if (!sparse_ && !HasSpaceFor(data_, TrailerOffset() + kTrailerSize)) return false;
  if (!CreateBitfield(false)) return false;
  // Without the lock the file must not be resized or given a new record, so Load fails and
  // OpenPartialFile may try again.
  if (lock_.IsMissing()) return false;
  preallocation_.size = TrailerOffset() + kTrailerSize;
  if (!sparse_ && !ReserveSpace(data_, preallocation_)) return false;
  return RebuildHeader();
}

void PartialFile::SparsePass() {
  Kobrinth::File::FileInfo info{};
  if (!Kobrinth::File::GetFileInfo(data_, &info)) return;
  // A file that stores fewer bytes than its length already has holes and needs no pass.
  if (info.size != 0 && info.storedSize < info.size) return;
  const std::string path = data_->path ? data_->path : "";
  const std::string root = path.substr(0, Kobrinth::File::GetRootLength(path.c_str()));
  if (!Kobrinth::File::IsSparseSupported(root.c_str())) return;
  Kobrinth::File::SetSparse(data_, 0);
  uint64_t from = 0;
  while (from < dataSize_) {
    ChunkRange run;
    // Each run is a stretch of chunks not yet present, so zeroing it loses no downloaded data. An
    // empty run ends the loop, which would otherwise not advance.
    const bool reachedEnd = FindRemoteRun(from, dataSize_ - from, run);
    if (run.size == 0) break;
    Kobrinth::File::ZeroRange(data_, static_cast<int64_t>(run.offset), static_cast<int64_t>(run.size));
    from = run.offset + run.size;
    if (reachedEnd) break;
  }
}

// On failure the handle stays open and remains the caller's. Size, version and chunk size are
// taken from the trailer, so they need not be known beforehand.
PartialFile* PartialFile::AdoptHandle(StreamRecord* handle, bool fresh, bool takeLock) {
  if (!handle) return nullptr;
  PartialFile* file = nullptr;
  if (!fresh) {
    ChunkBitfield* bits = nullptr;
    uint32_t chunk = 0;
    uint64_t size = 0;
    int32_t version = 0;
    if (!ReadPartialTrailer(handle, &bits, &chunk, &size, &version)) return nullptr;
    file = new PartialFile(size, version, chunk);
    file->bitfield_ = bits;
    file->digest_ = DigestOf(bits);
    file->complete_ = bits->AllSet();
    file->loaded_ = true;
  } else {
    uint64_t length = 0;
    if (!FileLength(handle, length)) return nullptr;
    file = new PartialFile(length, 0, Kobrinth::Storage::GetChunkSize());
  }
  file->data_ = handle;
  file->stack_ = BelowStreaming();
  file->lastWriteBack_ = static_cast<uint32_t>(WriteBackNow());
  if (fresh && !file->CreateBitfield(false)) {
    // Detached before the delete so that the caller's handle is not touched.
    file->data_ = nullptr;
    delete file;
    return nullptr;
  }
  if (takeLock && handle->path) file->lock_ = LockFile(std::string(handle->path) + ".lock");
  return file;
}

PartialFile* OpenPartialFile(LayerRef* stack, const char* path, uint64_t size, int32_t fileVersion,
                             Kobrinth::File::PreallocateParams* params) {
  if (!path || !*path) return nullptr;
  if (!EnsureParentDirectory(path)) return nullptr;
  LayerRef layers = StackOr(stack);
  LockFile lock(std::string(path) + ".lock");
  // The attempt number also indexes kOpenRetryDelays, so the bound must not exceed that table's
  // length.
  for (uint32_t attempt = 0; attempt < 11; ++attempt) {
    if (params && params->status == Kobrinth::File::kPreallocateCancelled) break;
    StreamRecord* handle = nullptr;
    if (Kobrinth::File::OpenOnStack(&layers, path, kPartialOpenMode, &handle)) {
      auto* file = new PartialFile(size, fileVersion, Kobrinth::Storage::GetChunkSize());
      file->owned_ = true;
      file->data_ = handle;
      file->stack_ = layers;
      if (params) {
        file->preallocation_ = *params;
        file->sparse_ = params->reserved != 0;
      }
      // Covers data, bits and trailer together, so that the record still fits once the data has
      // filled its share.
      file->preallocation_.size = size + BitfieldBytes(file->GetChunkCount()) + kTrailerSize;
      file->lock_ = std::move(lock);
      if (file->sparse_ && !file->lock_.IsMissing()) {
        uint64_t length = 0;
        if (FileLength(handle, length) && length == 0) Kobrinth::File::SetSparse(handle, 1);
      }
      // Remembers how many errors were reported before Load, so that a failure with a new report
      // can be told from one worth retrying, such as a lock held elsewhere.
      const int32_t depth = CurrentErrorDepth();
      if (file->Load()) {
        file->loaded_ = true;
        if (file->sparse_ && !file->lock_.IsMissing()) file->SparsePass();
        return file;
      }
      // Hands a cancelled reservation back to the caller, and the checks below and at the top of
      // the loop stop on it.
      if (params) params->status = file->preallocation_.status;
      lock = std::move(file->lock_);  // kept for the next attempt
      file->owned_ = false;
      Kobrinth::File::Close(handle);
      file->data_ = nullptr;
      delete file;
      if (HasPartialFileErrorSince(depth)) return nullptr;  // a disk failure: retrying will not help
      if (params && params->status == Kobrinth::File::kPreallocateCancelled) return nullptr;
    } else if (RefuseLinkAt(path)) {
      return nullptr;
    }
    OpenRetrySleep(kOpenRetryDelays[attempt]);
  }
  return nullptr;
}

bool HasSpaceFor(StreamRecord* handle, uint64_t size) {
  if (!handle) return false;
  uint64_t length = 0;
  if (!FileLength(handle, length)) return false;
  // Only growth needs space: a file of 40 bytes that shall become 100 needs 60 free.
  if (size <= length) return true;
  // Reserving more than the disk holds would fill it (the slow form writes
  // zeros until a write fails): refuse it up front.
  const uint64_t needed = size - length;
  const uint64_t free = Kobrinth::File::GetFreeSpace(handle->path);
  if (free >= needed) return true;
  ReportPartialFileError(11, "Storage::ReserveSpace - Insufficient disk space - %s (%llu bytes needed, %llu free)",
                         handle->path ? handle->path : "", static_cast<unsigned long long>(needed),
                         static_cast<unsigned long long>(free));
  Kobrinth::File::SetLastError(11);
  return false;
}

// Tries the fast form first and falls back to writing zeros when it fails or the mode does not
// allow it. kPartialOpenMode has both bits; with neither, the result is false.
bool ReserveSpace(StreamRecord* handle, Kobrinth::File::PreallocateParams& params) {
  if (!handle) return false;
  if (!HasSpaceFor(handle, params.size)) {
    params.status = Kobrinth::File::kPreallocateFailed;
    return false;
  }
  bool ok = false;
  if (handle->mode & Kobrinth::File::kModePreallocateFast) ok = Kobrinth::Posix::PreallocateFast(handle, &params);
  if (!ok && (handle->mode & Kobrinth::File::kModePreallocateSlow))
    ok = Kobrinth::Posix::PreallocateSlow(handle, &params);
  return ok;
}

bool ReadPartialTrailer(StreamRecord* handle, ChunkBitfield** bitfield, uint32_t* chunkSize, uint64_t* size,
                        int32_t* fileVersion) {
  IBitfieldFactory* factory = GetBitfieldFactory();
  if (!factory || !handle) return false;
  uint64_t length = 0;
  if (!FileLength(handle, length) || length < kTrailerSize) return false;
  LayerRef stack = BelowStreaming();
  uint8_t bytes[kTrailerSize];
  if (!ReadExactOn(stack, handle, bytes, length - kTrailerSize, kTrailerSize)) return false;
  const PartialTrailer t = DecodeTrailer(bytes);
  if (!IsWellFormed(t)) return false;
  // The length is checked before anything is allocated: a damaged trailer
  // must not make us allocate for a size the file does not have.
  const uint64_t body = length - kTrailerSize;
  // Checked first, because the subtraction below would wrap for a size larger than the file. With
  // 1000 bytes in chunks of 100 there are 10 chunks and 2 bitfield bytes, so only a length of 1026
  // passes.
  if (t.dataSize > body) return false;
  const uint64_t n = ChunkCount(t.dataSize, t.chunkSize);
  if (BitfieldBytes(n) != body - t.dataSize) return false;
  if (bitfield) {
    ChunkBitfield* bits = factory->Create(n);
    if (!bits) return false;
    if (bits->byteCount > 0 && !ReadExactOn(stack, handle, bits->bits, t.dataSize, bits->byteCount)) {
      factory->Destroy(bits);
      return false;
    }
    ChunkBitfield* shared = factory->Share(handle->path ? handle->path : "", n, bits);
    if (!shared) return false;
    *bitfield = shared;
  }
  // The outputs are set once nothing can fail any more, so a false result leaves them all
  // untouched.
  if (chunkSize) *chunkSize = t.chunkSize;
  if (size) *size = t.dataSize;
  if (fileVersion) *fileVersion = t.fileVersion;
  return true;
}

// Looks at the magic alone, so another version or a zero chunk size still counts. A file of
// exactly 24 bytes does not, though HasPartialTrailer accepts that length.
bool IsPartialFile(StreamRecord* handle) {
  uint64_t length = 0;
  if (!handle || !FileLength(handle, length) || length <= kTrailerSize) return false;
  LayerRef stack = BelowStreaming();
  uint8_t bytes[kTrailerSize];
  if (!ReadExactOn(stack, handle, bytes, length - kTrailerSize, kTrailerSize)) return false;
  return Get32(bytes) == kTrailerMagic;
}

// Does not compare the file's length with size; ReadPartialTrailer does that.
bool HasPartialTrailer(StreamRecord* handle, uint64_t size, int32_t fileVersion) {
  uint64_t length = 0;
  if (!handle || !FileLength(handle, length) || length < kTrailerSize) return false;
  LayerRef stack = BelowStreaming();
  uint8_t bytes[kTrailerSize];
  if (!ReadExactOn(stack, handle, bytes, length - kTrailerSize, kTrailerSize)) return false;
  return IsValidTrailer(bytes, size, fileVersion);
}

bool CheckTailComplete(StreamRecord* handle, uint64_t from, uint64_t to) {
  if (!handle || to <= from || to - from > kMaxTailRead) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(to - from));
  LayerRef stack = BelowStreaming();
  uint32_t got = static_cast<uint32_t>(buffer.size());
  if (!Kobrinth::File::ReadAtOnStack(&stack, handle, buffer.data(), static_cast<int64_t>(from), &got)) return false;
  if (got < kTrailerSize) return false;
  // Counted back from the bytes actually read, since the read can end before to; got is at least
  // 24 here, so this stays inside the buffer.
  const uint8_t* tail = buffer.data() + got - kTrailerSize;
  const PartialTrailer t = DecodeTrailer(tail);
  if (!IsWellFormed(t)) return false;
  if (t.dataSize == to) return true;
  if (to < t.dataSize) return false;
  const uint64_t n = ChunkCount(t.dataSize, t.chunkSize);
  const uint64_t nb = BitfieldBytes(n);
  const uint64_t at = got >= 284 + nb ? 260 : 0;
  if (at + nb > got - kTrailerSize) return false;
  // Borrows the bits inside buffer and must not outlive it.
  ChunkBitfield view;
  view.bits = buffer.data() + at;
  view.bitCount = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  view.byteCount = static_cast<uint32_t>(nb);
  // Above UINT32_MAX chunks the bit count was clipped and AllSet would cover only part of them, so
  // the answer is false.
  return n <= UINT32_MAX && view.AllSet();
}

}  // namespace Kobrinth::Storage
