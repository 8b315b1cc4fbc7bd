/*
 * Reads and writes a partially fetched file and keeps the record of which of its chunks are
 * present. A write goes to disk first and only then reaches the bitfield: pieces smaller than a
 * chunk are added up in a tracker until their chunk is whole, and each newly set bit is passed to
 * NoteDirtyChunks for the derived class to persist. Reads go the other way, asking the bitfield
 * before touching the disk. The flag complete_ short-circuits those lookups, so whatever clears a
 * bit must clear it too. The free functions supply replaceable time hooks, error reporting and
 * path checks.
 */
#include "streaming/PartialFileBase.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/FileLayer.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "platform/FileControl.h"
#include "streaming/BitfieldFactory.h"

namespace Kobrinth::Storage {
namespace {

// Both hooks are plain pointers without synchronisation, so install them before other threads
// start reading them.
MillisecondClock g_clock = nullptr;
RetrySleep g_sleep = nullptr;

// The file layer takes a 32-bit count while sizes here are 64-bit, so transfers are cut into
// pieces of at most 1 GiB. A 2.5 GiB read becomes pieces of 1, 1 and 0.5 GiB.
constexpr uint32_t kMaxIoPiece = 1u << 30;

}  // namespace

void SetWriteBackClock(MillisecondClock clock) { g_clock = clock; }
uint64_t WriteBackNow() { return g_clock ? g_clock() : Kobrinth::Time::GetTimeMs(); }

void SetOpenRetrySleep(RetrySleep sleep) { g_sleep = sleep; }
void OpenRetrySleep(uint32_t milliseconds) {
  if (g_sleep)
    g_sleep(milliseconds);
  else
    Kobrinth::Thread::Sleep(milliseconds);
}

// Text beyond 1023 characters is cut off by vsnprintf, which still terminates it. The severity 22
// passed on is the one HasPartialFileErrorSince looks for.
void ReportPartialFileError(int32_t code, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Kobrinth::Debug::ReportError(code, text, 22);
}

int32_t CurrentErrorDepth() {
  const Kobrinth::Debug::ErrorContext* context = Kobrinth::Debug::GetErrorContext();
  return context && context->chain ? context->chain->depth : -1;
}

// Walks the chain from its head and stops at the first record whose depth is not above `since`,
// which relies on newer records coming first with greater depths. Take `since` from
// CurrentErrorDepth before the operation to be checked.
bool HasPartialFileErrorSince(int32_t since) {
  const Kobrinth::Debug::ErrorContext* context = Kobrinth::Debug::GetErrorContext();
  if (!context) return false;
  for (const Kobrinth::Debug::ErrorRecord* r = context->chain; r && r->depth > since; r = r->next)
    if (r->severity == 22) return true;
  return false;
}

bool RefuseLinkAt(const char* path) {
  struct stat st {};
  // lstat examines the link itself where stat would follow it. A path that cannot be examined,
  // such as one that does not exist yet, is not refused.
  if (!path || ::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  ReportPartialFileError(0, "Storage::OpenPartialFile - Refusing the symbolic link at %s", path);
  return true;
}

bool EnsureParentDirectory(const char* path) {
  if (!path) return false;
  const std::string p(path);
  const size_t sep = p.find_last_of("/\\");
  // A bare file name or an entry directly under the root has no folder to create.
  if (sep == std::string::npos || sep == 0) return true;
  const std::string dir = p.substr(0, sep);
  if (Kobrinth::File::GetPathType(dir.c_str()) == Kobrinth::File::kPathDirectory) return true;
  Kobrinth::File::CreateDirectory(dir.c_str(), 1, 1);
  // The outcome is judged by looking again, not by the result of the creation, so a folder that
  // someone else made in the meantime also counts as success.
  return Kobrinth::File::GetPathType(dir.c_str()) == Kobrinth::File::kPathDirectory;
}

// A chunk size of 0 becomes 16384, which keeps the divisions and remainders by chunkSize_ below
// from dividing by zero.
PartialFileBase::PartialFileBase(uint64_t dataSize, uint32_t chunkSize, int32_t fileVersion)
    : dataSize_(dataSize), chunkSize_(chunkSize ? chunkSize : 16384), fileVersion_(fileVersion) {}

PartialFileBase::~PartialFileBase() { DestroyBitfield(); }

void PartialFileBase::DestroyBitfield() {
  if (!bitfield_) return;
  if (IBitfieldFactory* factory = GetBitfieldFactory())
    factory->Destroy(bitfield_);
  else {
    // With no factory installed, a local one does the freeing. The pointer is cleared afterwards,
    // so a second call does nothing.
    LocalBitfieldFactory local;
    local.Destroy(bitfield_);
  }
  bitfield_ = nullptr;
}

// Created on first use, since a file written only in runs of whole chunks may never need it. The
// lock's path is read at that moment and has to be set by then.
PartialChunkTracker& PartialFileBase::Tracker() {
  if (!tracker_) tracker_ = std::make_unique<PartialChunkTracker>(lock_.GetPath(), dataSize_, chunkSize_);
  return *tracker_;
}

bool PartialFileBase::ReadData(void* buffer, uint64_t offset, uint64_t size) const {
  if (!data_) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  // This method is const but the layer call takes a mutable reference, so it works on a copy of
  // stack_.
  Kobrinth::File::LayerRef stack = stack_;
  while (size > 0) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, kMaxIoPiece));
    const uint32_t want = count;
    // `count` goes in as the wanted length and comes back as the length transferred; a short read
    // is a failure.
    if (!Kobrinth::File::ReadAtOnStack(&stack, data_, out, static_cast<int64_t>(offset), &count) || count != want)
      return false;
    out += count;
    offset += count;
    size -= count;
  }
  return true;
}

void PartialFileBase::StartDataWriteBack(uint64_t offset, uint64_t size) {
  // Only a file of the system has a descriptor to start (not a memory or
  // streaming record, nor the standard streams).
  if (data_ && data_->descriptor > 2) Kobrinth::Platform::StartWriteBack(data_->descriptor, offset, size);
}

bool PartialFileBase::WriteData(const void* buffer, uint64_t offset, uint64_t size) {
  if (!data_) return false;
  auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, kMaxIoPiece));
    const uint32_t want = count;
    // On failure, earlier pieces may already be on disk. Write then marks nothing, so those bytes
    // are not claimed as local.
    if (!Kobrinth::File::WriteAtOnStack(&stack_, data_, in, static_cast<int64_t>(offset), &count) || count != want)
      return false;
    in += count;
    offset += count;
    size -= count;
  }
  return true;
}

bool PartialFileBase::Read(void* buffer, uint64_t offset, uint64_t size) {
  // Comparing with the remaining length avoids offset + size, which could wrap around for huge
  // values.
  if (offset > dataSize_ || size > dataSize_ - offset) return false;
  if (!complete_ && !IsRangeLocal(offset, size)) return false;
  return ReadData(buffer, offset, size);
}

// Moves the start of the range past local chunks and returns true once it stands on a missing
// byte, or false with size 0 when nothing is missing. With 16384-byte chunks and chunk 1 local, a
// range at 20000 of size 40000 advances by 12768 to offset 32768, leaving 27232.
bool PartialFileBase::TrimLocalPrefix(ChunkRange& range) {
  const uint64_t c = chunkSize_;
  while (range.size > 0) {
    if (!IsByteLocal(range.offset)) return true;
    const uint64_t step = std::min<uint64_t>(c - range.offset % c, range.size);
    range.offset += step;
    range.size -= step;
  }
  return false;
}

// Shortens the range to the missing bytes at its start, stepping from chunk edge to chunk edge. If
// the first byte is local the size becomes 0 and the result is false, so trim the local prefix
// first.
bool PartialFileBase::MeasureRemoteRun(ChunkRange& range) {
  const uint64_t c = chunkSize_;
  uint64_t run = 0;
  uint64_t pos = range.offset;
  while (run < range.size) {
    if (IsByteLocal(pos)) break;
    const uint64_t step = std::min<uint64_t>(c - pos % c, range.size - run);
    run += step;
    pos += step;
  }
  range.size = run;
  return run > 0;
}

// Widens the range to whole chunks, then clamps its end to the file. With 16384-byte chunks in a
// 100000-byte file, offset 20000 and size 40000 become offset 16384, size 49152 and count 3.
int32_t PartialFileBase::AlignToChunks(ChunkRange& range) {
  const uint64_t c = chunkSize_;
  if (range.size == 0) {
    range.count = 0;
    return 0;
  }
  // Sums that would overflow saturate at UINT64_MAX; the clamp to dataSize_ then brings them back
  // into range.
  uint64_t end = range.offset > UINT64_MAX - range.size ? UINT64_MAX : range.offset + range.size;
  if (end % c) end = end > UINT64_MAX - c ? UINT64_MAX : end - end % c + c;
  end = std::min(end, dataSize_);
  const uint64_t start = range.offset - range.offset % c;
  range.offset = start;
  range.size = end > start ? end - start : 0;
  const uint64_t count = ChunkCount(range.size, c);
  range.count = static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
  return range.count;
}

uint64_t PartialFileBase::GetLocalSize() const {
  if (complete_) return dataSize_;
  if (!bitfield_) return 0;
  uint64_t bytes = bitfield_->CountSet() * chunkSize_;
  const uint64_t n = GetChunkCount();
  // The count treats each set chunk as full, so the part the short last chunk lacks is taken off.
  // A 40000-byte file in 16384-byte chunks has three: 49152 - 9152 = 40000.
  if (n > 0 && bitfield_->Test(n - 1) && dataSize_ % chunkSize_) bytes -= chunkSize_ - dataSize_ % chunkSize_;
  return bytes;
}

bool PartialFileBase::IsChunkWriteAllowed(uint64_t offset, uint64_t size) const {
  if (offset % chunkSize_ != 0 || offset > dataSize_) return false;
  if (size > dataSize_ - offset) return false;
  if (size % chunkSize_ == 0) return true;
  return offset + size == dataSize_;  // only the last chunk may be short
}

bool PartialFileBase::Write(const void* buffer, uint64_t offset, uint64_t size) {
  if (offset > dataSize_ || size > dataSize_ - offset) return false;
  if (size == 0) return true;
  // The data must be written before the bits are set, or a failed write would leave chunks marked
  // local without their bytes.
  if (!WriteData(buffer, offset, size)) return false;
  MarkRangeLocal(offset, size);
  return true;
}

void PartialFileBase::MarkRangeLocal(uint64_t offset, uint64_t size) {
  if (!bitfield_ || size == 0 || offset >= dataSize_) return;
  size = std::min(size, dataSize_ - offset);
  const uint64_t c = chunkSize_;
  uint64_t chunk = offset / c;
  // The first chunk edge after offset. A range that spans it splits into head, whole chunks and
  // tail: with 16384-byte chunks, offset 10000 and size 30000 give 6384 bytes to chunk 0, all of
  // chunk 1 and 7232 bytes to chunk 2.
  const uint64_t boundary = offset - offset % c + c;
  const uint64_t end = offset + size;
  // UINT64_MAX means no chunk was completed, in which case nothing is reported as dirty.
  uint64_t firstSet = UINT64_MAX, lastSet = 0;
  auto complete = [&](uint64_t i) {
    bitfield_->Set(i);
    firstSet = std::min(firstSet, i);
    lastSet = std::max(lastSet, i);
  };
  if (end <= boundary) {
    if (Tracker().Add(static_cast<uint32_t>(chunk), static_cast<uint32_t>(size))) complete(chunk);
  } else {
    uint64_t pos = offset;
    if (offset % c) {
      if (Tracker().Add(static_cast<uint32_t>(chunk), static_cast<uint32_t>(boundary - offset))) complete(chunk);
      pos = boundary;
      ++chunk;
    }
    // Whole chunks, the short last chunk of the file included.
    while (pos < end && (end - pos >= c || end == dataSize_)) {
      // The chunk is whole now, so any partial count kept for it is dropped. The tracker is not
      // created just for this.
      if (tracker_) tracker_->Forget(static_cast<uint32_t>(chunk));
      complete(chunk);
      pos += std::min<uint64_t>(c, end - pos);
      ++chunk;
    }
    if (pos < end && Tracker().Add(static_cast<uint32_t>(chunk), static_cast<uint32_t>(end - pos))) complete(chunk);
  }
  if (firstSet != UINT64_MAX) {
    NoteDirtyChunks(firstSet, lastSet);
    complete_ = complete_ || bitfield_->AllSet();
  }
}

bool PartialFileBase::IsRangeLocal(uint64_t offset, uint64_t size) const {
  if (complete_) return true;
  if (!bitfield_) return false;
  const uint64_t c = chunkSize_;
  if (size == 0) {
    if (offset > 0 && offset % c == 0 && offset <= dataSize_) return true;
    return offset < dataSize_ && bitfield_->Test(offset / c);
  }
  // Bytes past the end of the file are never local.
  if (offset >= dataSize_ || size > dataSize_ - offset) return false;
  // The last byte is inclusive, so a range ending on a chunk edge does not require the next chunk:
  // offset 0 and size 16384 test chunk 0 alone.
  const uint64_t last = offset + size - 1;
  for (uint64_t i = offset / c; i <= last / c; ++i)
    if (!bitfield_->Test(i)) return false;
  return true;
}

uint64_t PartialFileBase::GetLocalAmount(uint64_t offset, uint64_t size) const {
  if (complete_) return size;
  if (!bitfield_ || size == 0 || offset >= dataSize_) return 0;
  size = std::min(size, dataSize_ - offset);  // bytes past the end count as nothing
  const uint64_t c = chunkSize_;
  const uint64_t last = offset + size - 1;
  const uint64_t first = offset / c, lastChunk = last / c;
  // Within a single chunk the head and tail sums below would count the same chunk twice.
  if (first == lastChunk) return bitfield_->Test(first) ? size : 0;
  uint64_t amount = 0;
  if (bitfield_->Test(first)) amount += c - offset % c;
  for (uint64_t i = first + 1; i < lastChunk; ++i)
    if (bitfield_->Test(i)) amount += c;
  // Only the part of the last chunk inside the range counts. With chunks 0 and 2 local, offset
  // 10000 and size 30000 give 6384 + 7232 = 13616.
  if (bitfield_->Test(lastChunk)) amount += last + 1 - lastChunk * c;
  return amount;
}

bool PartialFileBase::MarkRangeRemote(uint64_t offset, uint64_t size) {
  if (size == 0) return true;
  const uint64_t c = chunkSize_;
  const bool past = offset >= dataSize_ || size > dataSize_ - offset;
  if (offset < dataSize_ && bitfield_) {
    const uint64_t end = std::min(dataSize_ - offset, size) + offset;
    const uint64_t first = offset / c, last = (end - 1) / c;
    for (uint64_t i = first; i <= last; ++i) bitfield_->Clear(i);
    NoteDirtyChunks(first, last);
    // Without this the local checks would keep answering from the flag and ignore the cleared
    // bits.
    complete_ = false;
  }
  if (past) {
    // The part inside the file has already been cleared by now; the false result concerns only the
    // excess.
    ReportPartialFileError(0,
                           "Storage::PartialFileBase::MarkRangeRemote - range past the end of the file "
                           "(offset %llu, size %llu, file size %llu)",
                           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                           static_cast<unsigned long long>(dataSize_));
    return false;
  }
  return true;
}

bool PartialFileBase::FindRemoteRun(uint64_t offset, uint64_t size, ChunkRange& run) const {
  run = ChunkRange{};
  const uint64_t c = chunkSize_;
  if (size == 0 || offset >= dataSize_) return true;
  const uint64_t end = std::min(dataSize_ - offset, size) + offset;
  const uint64_t lastChunk = (end - 1) / c;
  uint64_t i = offset / c;
  while (i <= lastChunk && IsChunkLocal(i)) ++i;
  if (i > lastChunk) return true;
  uint64_t j = i;
  while (j + 1 <= lastChunk && !IsChunkLocal(j + 1)) ++j;
  // The run starts on a chunk edge, possibly before the requested offset. If chunks 1 and 2 of a
  // range over chunks 0 to 4 are missing and chunk 3 is local, the run is offset 16384, size
  // 32768, and the result is false because chunks remain to be searched.
  run.offset = i * c;
  run.size = std::min((j - i + 1) * c, dataSize_ - run.offset);
  run.count = static_cast<int32_t>(std::min<uint64_t>(j - i + 1, INT32_MAX));
  return j == lastChunk;
}

bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t fileVersion) const {
  if (!path || !data_ || !data_->path) return false;
  if (fileVersion != fileVersion_ || size != dataSize_) return false;
  std::string p(path);
  // Only the caller's path has its separators normalised; the stored path is compared as it is,
  // ignoring case.
  std::replace(p.begin(), p.end(), '\\', '/');
  return ::strcasecmp(p.c_str(), data_->path) == 0;
}

}  // namespace Kobrinth::Storage
