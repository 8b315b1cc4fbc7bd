/*
 * Tells whether the stored bytes of archived files are local yet, and requests those that are
 * needed. A file is found by name or open handle as a FilePart; its bytes start at the archive's
 * base plus the entry's position. Range work goes through LocalityHelper::Run, which chooses a
 * step that the check, amount and fetch helpers fill in differently. Delta files are followed
 * version by version with NextFilePart. Synchronous fetches report through a RequestStatus, queued
 * ones through a reference-counted CompletionCallback that must be told of success or failure
 * before its last reference goes.
 */
#include "streaming/ArchiveLocality.h"

#include <algorithm>
#include <cstring>

#include "archive/ArchiveTables.h"
#include "archive/DataHandler.h"
#include "archive/DeltaLayer.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/StorageQuery.h"
#include "core/File.h"
#include "core/String.h"
#include "streaming/FileStackStreaming.h"
#include "streaming/ManifestInfo.h"
#include "streaming/ManifestItem.h"
#include "streaming/PartialFile.h"
#include "streaming/StorageRecord.h"
#include "streaming/StreamIds.h"
#include "streaming/Streaming.h"

namespace Kobrinth::Streaming {
namespace {

namespace V = Kobrinth::Vexpak;

constexpr uint32_t kOpenReadsDeltaMetadata = 0x2000;
constexpr uint32_t kOpenSearchLater = 0x1000;

// The archive's raw chunk size, a view's from its parent.
uint32_t RawChunkSize(V::Archive* a) {
  // A result of 0 stands for no raw chunks, and also for an archive that cannot be reached;
  // callers then add no MD5 bytes.
  if (!a) return 0;
  if (a->parent) {
    V::ArchiveLock parent(a->parent, false);
    return parent.Get() ? RawChunkSize(parent.Get()) : 0;
  }
  V::ArchiveDataInfo info;
  return V::GetArchiveDataInfo(a, &info) ? info.rawChunkSize : 0;
}
uint32_t RawChunkSize(HKARCHIVE handle) {
  V::ArchiveLock lock(handle, false);
  return RawChunkSize(lock.Get());
}

// Rounds up without computing a + b - 1, which could overflow. A zero divisor gives 0, so the MD5
// sums below vanish for archives without raw chunks.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

// The archive's underlying file and its header position (a view's parent's).
void ArchiveStream(V::Archive* a, Kobrinth::File::StreamRecord** stream, uint64_t* base) {
  *stream = nullptr;
  *base = 0;
  // The outputs are cleared first, so a missing archive or parent leaves a null stream and base 0.
  if (!a) return;
  if (a->parent) {
    V::ArchiveLock parent(a->parent, false);
    if (parent.Get()) ArchiveStream(parent.Get(), stream, base);
    return;
  }
  *stream = a->file ? V::GetFileStream(a->file) : nullptr;
  *base = a->archiveBase;
}

bool StreamingRunning() { return GetCurrentQueue() != nullptr; }

// The amount functions count data without storage as fully local, since nothing tracks what is
// missing from it.
bool HasStorage(Kobrinth::File::StreamRecord* stream) {
  return stream && static_cast<bool>(Kobrinth::Storage::AcquireStorage(stream));
}

// The archive's path (a view's parent's).
std::string ArchivePath(HKARCHIVE handle) {
  V::ArchiveLock lock(handle, false);
  V::Archive* a = lock.Get();
  if (a && a->parent) return ArchivePath(a->parent);
  // strnlen bounds the read to the array, even if the name fills it without a terminator.
  return a ? std::string(a->name, strnlen(a->name, sizeof a->name)) : std::string();
}

}  // namespace

// The size on disk with one 16-byte MD5 for each raw chunk begun. With 65536-byte chunks, 100000
// bytes make two chunks and take 100000 + 32 = 100032 bytes.
uint64_t GetStoredSize(uint64_t size, HKARCHIVE archive) {
  const uint32_t c = RawChunkSize(archive);
  if (c == 0 || size == 0) return size;
  return size + 16 * CeilDiv(size, c);
}

// Fills part only on success, so a caller walking a chain keeps its current version when the
// lookup fails.
bool LocateFilePart(HKARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, FilePart& part) {
  static const uint8_t kAny[16] = {};
  HKARCHIVE found = 0;
  V::Archive* ref = nullptr;
  V::FileEntry entry;
  if (!name || !V::GetFileEntryInfo(archive, name, md5 ? md5 : kAny, flags, &found, &ref, &entry) || !ref) return false;
  part.archive = found ? found : ref->handle;
  part.entry = entry;
  // Stream and base must be read while ref is still held; the release below ends the right to use
  // it.
  ArchiveStream(ref, &part.stream, &part.base);
  V::ReleaseArchive(ref);
  return true;
}

// Steps from a delta version to the one it was made from. Returns 0 when part is no delta and the
// chain ends, 1 when part now describes the source version, and 2 when the walk fails, with part
// unchanged. The source's MD5 is read from the delta file itself, so that version's data should be
// local before this is called.
int NextFilePart(FilePart& part, const char* name) {
  if (!part.entry.deltaFlag) return 0;
  HKFILE file = nullptr;
  if (!KFileOpenFileEx(part.archive, name, part.entry.md5, kOpenReadsDeltaMetadata, &file, nullptr, -1) || !file)
    return 2;
  uint8_t source[16], target[16];
  const bool ok = V::GetDeltaFileMD5s(file, source, target);
  KFileCloseFile(file);
  // A version that names itself as its source would never end the chain.
  if (!ok || std::memcmp(source, target, 16) == 0) return 2;
  return LocateFilePart(part.archive, name, source, kOpenSearchLater, part) ? 1 : 2;
}

// Returns 1 when the file and every version below it are local, 0 at the first version that is
// not, and -1 when the name is not found or the chain cannot be followed.
int IsArchiveFileLocal(HKARCHIVE archive, const char* name) {
  FilePart part;
  if (!LocateFilePart(archive, name, nullptr, 0, part)) return -1;
  for (int depth = 0; depth < 256; ++depth) {
    const uint64_t stored = GetStoredSize(part.entry.compressedSize, part.archive);
    // Checked before NextFilePart, which opens this version and reads from it.
    if (!V::IsRangeLocal(part.stream, part.base + part.entry.position, stored)) return 0;
    if (!part.entry.deltaFlag) return 1;
    if (NextFilePart(part, name) != 1) return -1;
  }
  return -1;  // a chain this long is a loop
}

// Describes an open file the way LocateFilePart describes a named one. part is reset first, so a
// null or closed handle yields an empty part: no stream and size 0, which callers test for.
void GetFileStatus(HKFILE file, FilePart* part) {
  if (!part) return;
  *part = FilePart{};
  V::FileObject* f = file ? file->file : nullptr;
  if (!f) return;
  part->archive = f->viewHandle ? f->viewHandle : (f->archive ? f->archive->handle : 0);
  ArchiveStream(f->archive, &part->stream, &part->base);
  // Without an archive stream the file's own stream stands in.
  if (!part->stream) part->stream = f->stream;
  part->entry = f->entry;
  if (V::DeltaState* s = static_cast<V::DeltaState*>(f->deltaState)) {
    // The leading entry: the stored data begins with the metadata block.
    part->entry.position = s->position;
    // The position now points at the metadata block, so the size has to include that block for the
    // range to reach the end of the data.
    part->entry.compressedSize += V::kDeltaMetadataSize;
    part->entry.fileSize = s->targetSize;
  }
}

// ---------------------------------------------------------------- helpers

LocalityHelper::LocalityHelper(Source* source, uint64_t offset, uint64_t size)
    : source_(source), entry_(source ? source->GetEntry() : V::FileEntry{}), offset_(offset), size_(size) {}

// The helper owns its source. Callers therefore pass a new one, and delete it themselves only when
// they return before making a helper.
LocalityHelper::~LocalityHelper() { delete source_; }

// Chooses the step for the range. Deltas come first, because their logical offsets do not match
// one stored entry. A whole file needs no mapping, so it avoids reading a sector table that may
// not be local. Other ranges are turned into stored offsets, in place, before OnStoredRange sees
// them.
bool LocalityHelper::Run() {
  if (!source_) return false;
  if (entry_.deltaFlag) return OnDeltaFile();
  if (offset_ == 0 && size_ == entry_.fileSize) return OnWholeFile();
  if (entry_.flags & V::KFILE_BLOCK_COMPRESSION_MASK) {
    // A range that cannot be mapped yet is the follow-up's (or a failure).
    if (!source_->MapRange(&offset_, &size_)) return OnMapFailed();
  } else {
    if (offset_ >= entry_.fileSize) return OnBeyondEnd();
    // Cuts the range at the file's end: with 1000 bytes, offset 900 and size 200 become size 100.
    // Subtracting avoids overflow in offset_ + size_.
    if (entry_.fileSize - offset_ < size_) size_ = entry_.fileSize - offset_;
  }
  return OnStoredRange();
}

LocalityHelper::PathSource::PathSource(HKARCHIVE archive, const char* name) : archive_(archive) {
  // Keeps a copy of the name, since a follow-up can use this source after the caller's string is
  // gone.
  Kobrinth::String::Copy(name_, name, sizeof name_);
  found_ = LocateFilePart(archive, name_, nullptr, 0, part_);
}

LocalityHelper::PathSource::~PathSource() {
  if (file_) KFileCloseFile(file_);
}

bool LocalityHelper::PathSource::MapRange(uint64_t* offset, uint64_t* size) {
  // Opened at the first mapping and kept for a later one; the destructor closes it.
  if (!file_ && (!KFileOpenFileEx(archive_, name_, nullptr, 0, &file_, nullptr, -1) || !file_)) return false;
  // The span call takes a 32-bit length, so a longer range is cut to UINT32_MAX before mapping.
  uint32_t length = *size > UINT32_MAX ? UINT32_MAX : uint32_t(*size);
  if (!V::GetFilePhysicalSpan(file_, offset, &length, checkLocality ? 1 : 0)) return false;
  *size = length;
  return true;
}

bool LocalityHelper::HKFileSource::MapRange(uint64_t* offset, uint64_t* size) {
  uint32_t length = *size > UINT32_MAX ? UINT32_MAX : uint32_t(*size);
  if (!V::GetFilePhysicalSpan(file_, offset, &length, checkLocality ? 1 : 0)) return false;
  *size = length;
  return true;
}

const char* LocalityHelper::HKFileSource::GetName() {
  return file_ && file_->file && file_->file->name ? file_->file->name : "";
}

HKARCHIVE LocalityHelper::HKFileSource::GetArchiveHandle() { return GetFilePart().archive; }

V::FileEntry LocalityHelper::HKFileSource::GetEntry() { return GetFilePart().entry; }

// Asks the open file again on each call; GetEntry and GetArchiveHandle are views of the same
// answer.
FilePart LocalityHelper::HKFileSource::GetFilePart() {
  FilePart part;
  GetFileStatus(file_, &part);
  return part;
}

Kobrinth::File::StreamRecord* LocalityHelper::HKFileSource::GetArchiveStream() {
  V::FileObject* f = file_ ? file_->file : nullptr;
  // Null means that the file is not in an archive. GetFilePart would give the file's own stream
  // here, so OnStoredRange uses this method to tell the two cases apart.
  if (!f || !f->archive) return nullptr;
  Kobrinth::File::StreamRecord* stream = nullptr;
  uint64_t base = 0;
  ArchiveStream(f->archive, &stream, &base);
  return stream;
}

Kobrinth::File::StreamRecord* LocalityHelper::HKFileSource::GetFileStream() {
  return file_ && file_->file ? file_->file->stream : nullptr;
}

bool IsLogicalLocalHelper::OnDeltaFile() {
  // The asked range plays no part for a delta: the whole chain must be local. A result of -1
  // counts as not local.
  return IsArchiveFileLocal(source_->GetArchiveHandle(), source_->GetName()) == 1;
}

bool IsLogicalLocalHelper::OnStoredRange() {
  Kobrinth::File::StreamRecord* archiveStream = source_->GetArchiveStream();
  if (!archiveStream) {
    Kobrinth::File::StreamRecord* fileStream = source_->GetFileStream();
    // A loose file has no archive base or chunk MD5s, so the range is checked as it stands. With
    // no stream at all there is nothing to wait for.
    return !fileStream || V::IsRangeLocal(fileStream, offset_, size_);
  }
  const FilePart part = source_->GetFilePart();
  const uint64_t c = RawChunkSize(HKARCHIVE(part.archive));
  const uint64_t position = part.base + part.entry.position;
  uint64_t size = size_;
  // With 100000 stored bytes, 65536-byte chunks and a range from 70000 to the end, size grows from
  // 30000 to 30032, and one check covers data and MD5s.
  if (offset_ + size_ == part.entry.compressedSize) {
    // The range reaches the end of the stored data: the MD5s follow it.
    if (c && offset_ + size_ > 0) size += 16 * CeilDiv(offset_ + size_, c);
  } else if (c) {
    // Finds the MD5 by chunk number: with 200000 stored bytes and 65536-byte chunks, a range of
    // 65536 bytes at 65536 has its MD5 at 200016, counted from the entry's position.
    const uint64_t md5At = position + part.entry.compressedSize + 16 * (offset_ / c);
    if (!V::IsRangeLocal(archiveStream, md5At, 16 * CeilDiv(size_, c))) return false;
  }
  return V::IsRangeLocal(archiveStream, position + offset_, size);
}

bool GetIsLogicalLocalAmountHelper::OnDeltaFile() {
  // Every version along the chain counts whole.
  FilePart part = source_->GetFilePart();
  const char* name = source_->GetName();
  for (int depth = 0; depth < 256; ++depth) {
    const uint64_t stored = GetStoredSize(part.entry.compressedSize, part.archive);
    *total_ += stored;
    *local_ +=
        HasStorage(part.stream) ? GetRangeLocalBytes(part.stream, part.base + part.entry.position, stored) : stored;
    // The walk ends at the base version or at a version it cannot step past; the sums up to there
    // are kept and the result is still true.
    if (!part.entry.deltaFlag || NextFilePart(part, name) != 1) break;
  }
  return true;
}

bool GetIsLogicalLocalAmountHelper::OnStoredRange() {
  *total_ += size_;
  // size_ counts stored bytes here, without chunk MD5s. The archive's storage is asked first, then
  // the file's own; with neither, the range counts as local.
  const FilePart part = source_->GetFilePart();
  Kobrinth::File::StreamRecord* archiveStream = source_->GetArchiveStream();
  Kobrinth::File::StreamRecord* fileStream = source_->GetFileStream();
  if (HasStorage(archiveStream))
    *local_ += GetRangeLocalBytes(archiveStream, part.base + part.entry.position + offset_, size_);
  else if (HasStorage(fileStream))
    *local_ += GetRangeLocalBytes(fileStream, offset_, size_);
  else
    *local_ += size_;
  return true;
}

// ---------------------------------------------------------------- fetching

bool MakeLogicalLocalHelper::Fetch(uint64_t offset, uint64_t size) {
  // offset counts from the start of the entry's stored data. If the part has no stream, the file's
  // own stream is read at offset unchanged.
  const FilePart part = source_->GetFilePart();
  Kobrinth::File::StreamRecord* stream = part.stream ? part.stream : source_->GetFileStream();
  const uint64_t at = part.stream ? part.base + part.entry.position + offset : offset;
  if (sync_) return RequestData(stream, at, size, status_, tag_);
  return QueueRequest(stream, at, size, completion_, tag_);
}

bool MakeLogicalLocalHelper::OnDeltaFile() {
  // Drops the asked range and fetches complete versions, down through the chain.
  return FetchFileRanges(sync_, source_->GetFilePart(), source_->GetName(), status_, completion_, tag_);
}

bool MakeLogicalLocalHelper::OnWholeFile() {
  offset_ = 0;
  // Run compared the logical size; from here on the stored size counts. A file of 1000000 bytes
  // stored in 400000 becomes the range 0 to 400000, which reaches the end and so brings in the
  // MD5s.
  size_ = entry_.compressedSize;
  return OnStoredRange();
}

bool MakeLogicalLocalHelper::OnStoredRange() {
  const FilePart part = source_->GetFilePart();
  const uint64_t c = part.stream ? RawChunkSize(HKARCHIVE(part.archive)) : 0;
  uint64_t size = size_;
  if (offset_ + size_ == part.entry.compressedSize) {
    if (c && offset_ + size_ > 0) size += 16 * CeilDiv(offset_ + size_, c);
  } else if (c) {
    // The MD5 entries of the range first.
    const uint64_t md5At = part.entry.compressedSize + 16 * (offset_ / c);
    // Away from the end, the MD5s lie apart from the data and need a request of their own. When
    // queued, both requests report to the same completion.
    if (!Fetch(md5At, 16 * CeilDiv(size_, c))) return false;
  }
  return Fetch(offset_, size);
}

// The range cannot be mapped until the sector table is local. This queues the table and leaves the
// real range to a follow-up that maps again. A synchronous fetch has no later step, so it fails
// here.
bool MakeLogicalLocalHelper::OnMapFailed() {
  if (sync_ || !source_) return false;
  const FilePart part = source_->GetFilePart();
  uint32_t sectorSize = 0;
  {
    V::ArchiveLock lock(HKARCHIVE(part.archive), false);
    V::ArchiveDataInfo info;
    if (lock.Get() && V::GetArchiveDataInfo(lock.Get(), &info)) sectorSize = info.sectorSize;
  }
  if (sectorSize == 0) return false;
  // Four bytes for each full sector plus 12: a file of 100000 bytes with 4096-byte sectors has 24
  // full sectors, giving 4 * 24 + 12 = 108.
  const uint64_t tableBytes = 4 * (entry_.fileSize / sectorSize) + 12;
  const uint64_t c = RawChunkSize(HKARCHIVE(part.archive));
  // The follow-up takes over the source, so everything read from it has to be fetched above this
  // line.
  auto* followUp = new MakeLogicalLocalCallback(TakeSource(), offset_, size_, completion_, tag_);
  // This reference spans both requests. Without it, a first request that finishes early could
  // complete and delete the follow-up before the second is queued.
  followUp->AddRef();
  bool ok = true;
  const uint64_t at = part.base + part.entry.position;
  if (c) ok = QueueRequest(part.stream, at + part.entry.compressedSize, 16 * CeilDiv(tableBytes, c), followUp, tag_);
  // The call stands before "&& ok" so that the table is requested even if queueing its MD5s
  // failed.
  ok = QueueRequest(part.stream, at, tableBytes, followUp, tag_) && ok;
  followUp->Release();
  return ok;
}

// Holds a reference of its own while requests are queued, so the completion cannot finish between
// two of them. It also means that the completion is told when nothing had to be queued. A failure
// is marked before the release, because the last release may run OnComplete.
bool MakeLogicalLocalHelper::Run() {
  CompletionCallback* completion = completion_;
  if (completion) completion->AddRef();
  const bool ok = LocalityHelper::Run();
  if (completion) {
    if (!ok) completion->success = 0;
    completion->Release();
  }
  return ok;
}

MakeLogicalLocalCallback::MakeLogicalLocalCallback(LocalityHelper::Source* source, uint64_t offset, uint64_t size,
                                                   CompletionCallback* completion, uint32_t tag)
    : helper_(new MakeLogicalLocalHelper(source, offset, size, false, nullptr, completion, tag)),
      completion_(completion) {
  // Kept until OnComplete, so the caller is not told that the fetch is done when just the sector
  // table has arrived.
  if (completion_) completion_->AddRef();
}

// Deleting the helper also deletes the source it took over.
MakeLogicalLocalCallback::~MakeLogicalLocalCallback() { delete helper_; }

// Calls OnStoredRange directly instead of Run, so a second failed mapping ends as a failure and
// does not queue another follow-up. The new requests are queued before the caller's completion is
// released, which keeps it open until they finish.
void MakeLogicalLocalCallback::OnComplete() {
  // The sector table is local now (or its fetch failed).
  const bool ok = success && helper_->MapAgain() && helper_->OnStoredRange();
  if (completion_) {
    if (!ok) completion_->success = 0;
    completion_->Release();
  }
  delete this;
}

DeltaCompletionCallback::DeltaCompletionCallback(const FilePart& part, const char* name, CompletionCallback* completion,
                                                 uint32_t tag)
    : part_(part), name_(nullptr), completion_(completion), tag_(tag) {
  const size_t n = name ? std::strlen(name) : 0;
  // The callback runs after the caller has returned, so it needs its own copy of the name.
  name_ = new char[n + 1];
  if (n) std::memcpy(name_, name, n);
  name_[n] = 0;
}

DeltaCompletionCallback::~DeltaCompletionCallback() { delete[] name_; }

// Runs when one version has arrived and requests the next one down. The reference to the caller's
// completion passes from callback to callback without being counted again; the last callback in
// the chain releases it.
void DeltaCompletionCallback::OnComplete() {
  CompletionCallback* completion = completion_;
  bool handedOn = false;
  if (completion) completion->success = success;
  // part_ changes only when the result is 1. After any other result its deltaFlag still tells the
  // end of the chain, where it is clear, from a failed walk.
  if (success && NextFilePart(part_, name_) == 1) {
    auto* next = new DeltaCompletionCallback(part_, name_, completion, tag_);
    next->AddRef();
    const uint64_t stored = GetStoredSize(part_.entry.compressedSize, part_.archive);
    QueueRequest(part_.stream, part_.base + part_.entry.position, stored, next, tag_);
    next->Release();  // the queue holds its own references
    handedOn = true;
  } else if (success && completion && part_.entry.deltaFlag) {
    completion->success = 0;  // the walk to the next version failed
  }
  if (!handedOn && completion) completion->Release();
  delete this;
}

// Fetches a file and the versions it builds on. A queued fetch requests just the first version
// here, because the next one is known only after the delta's metadata has arrived;
// DeltaCompletionCallback goes on from there. A synchronous fetch walks the chain in this loop, at
// most 256 versions deep.
bool FetchFileRanges(bool sync, const FilePart& first, const char* name, RequestStatus* status,
                     CompletionCallback* completion, uint32_t tag) {
  FilePart part = first;
  if (!sync) {
    auto* callback = new DeltaCompletionCallback(part, name, completion, tag);
    // This is the reference that the callbacks hand down and finally release.
    if (completion) completion->AddRef();
    callback->AddRef();
    const uint64_t stored = GetStoredSize(part.entry.compressedSize, part.archive);
    const bool ok = QueueRequest(part.stream, part.base + part.entry.position, stored, callback, tag);
    callback->Release();
    return ok;
  }
  for (int depth = 0; depth < 256; ++depth) {
    const uint64_t stored = GetStoredSize(part.entry.compressedSize, part.archive);
    if (!RequestData(part.stream, part.base + part.entry.position, stored, status, tag)) return false;
    // This status code ends the walk early, with success and without fetching further versions.
    if (status && status->code == 1) return true;
    const int next = NextFilePart(part, name);
    if (next == 0) return true;
    if (next == 2) return false;
  }
  return false;
}

// ---------------------------------------------------------------- variants

int IsArchiveFileLocalIfStreaming(HKARCHIVE archive, const char* name) {
  // Without a running queue nothing is streamed, so every file counts as local.
  return StreamingRunning() ? IsArchiveFileLocal(archive, name) : 1;
}

int IsArchiveFileLocalAnywhere(const char* name) { return StreamingRunning() ? IsArchiveFileLocal(0, name) : 1; }

bool IsLogicalRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size) {
  auto* source = new LocalityHelper::PathSource(archive, name);
  if (!source->Found()) {
    delete source;
    return false;
  }
  IsLogicalLocalHelper helper(source, offset, size);
  return helper.Run();
}

bool IsLogicalRangeLocalOfFile(HKFILE file, uint64_t offset, uint64_t size) {
  // A null handle counts as local here, so nobody waits for it; the fetch for open files returns
  // false for it instead.
  if (!file || !file->file) return true;
  IsLogicalLocalHelper helper(new LocalityHelper::HKFileSource(file), offset, size);
  return helper.Run();
}

bool MakeLogicalRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, bool sync,
                           RequestStatus* status, CompletionCallback* completion, uint32_t tag) {
  auto* source = new LocalityHelper::PathSource(archive, name);
  if (!source->Found()) {
    delete source;
    // No helper exists yet to report the failure, so the completion is told here. Taking and
    // dropping a reference lets it finish if nobody else holds one.
    if (completion) {
      completion->AddRef();
      completion->success = 0;
      completion->Release();
    }
    return false;
  }
  // Synchronous: mapping initialises the sector tables without the locality check.
  if (sync) source->checkLocality = false;
  MakeLogicalLocalHelper helper(source, offset, size, sync, status, completion, tag);
  return helper.Run();
}

bool MakeLogicalRangeLocalOfFile(HKFILE file, uint64_t offset, uint64_t size, bool sync, RequestStatus* status,
                                 CompletionCallback* completion, uint32_t tag) {
  if (!file || !file->file) return false;
  auto* source = new LocalityHelper::HKFileSource(file);
  // As in the fetch by name, this must be set before Run maps the range.
  if (sync) source->checkLocality = false;
  MakeLogicalLocalHelper helper(source, offset, size, sync, status, completion, tag);
  return helper.Run();
}

// Adds to the two counters without clearing them, so several files can be summed; the caller sets
// their start values.
bool GetLogicalRangeLocalAmountOfFile(HKFILE file, uint64_t offset, uint64_t size, uint64_t* local, uint64_t* total) {
  if (!file || !file->file || !local || !total) return false;
  GetIsLogicalLocalAmountHelper helper(new LocalityHelper::HKFileSource(file), offset, size, local, total);
  return helper.Run();
}

namespace {

// Tells a completion that nothing was needed (or that the step failed).
void TellOnce(CompletionCallback* completion, bool success) {
  if (!completion) return;
  completion->AddRef();
  // Set between taking and dropping the reference, since the drop may run OnComplete.
  completion->success = success ? 1 : 0;
  completion->Release();
}

bool FetchStored(const FilePart& part, uint64_t from, uint64_t size, bool sync, RequestStatus* status,
                 CompletionCallback* completion, uint32_t tag) {
  // from counts from the start of the entry's stored data, chunk MD5s included where the caller
  // has allowed for them.
  const uint64_t at = part.base + part.entry.position + from;
  if (sync) return RequestData(part.stream, at, size, status, tag);
  return QueueRequest(part.stream, at, size, completion, tag);
}

}  // namespace

// An archive that is not open gives 1, the same answer as when streaming is off.
int IsArchiveFileLocalByArchiveName(const char* name, const char* archiveName) {
  if (!StreamingRunning()) return 1;
  const HKARCHIVE archive = archiveName ? KFileFindOpenArchive(archiveName) : 0;
  return archive ? IsArchiveFileLocal(archive, name) : 1;
}

int IsBlockEntryLocal(HKARCHIVE handle, uint32_t blockIndex) {
  V::ArchiveLock lock(handle, false);
  V::Archive* a = lock.Get();
  if (!a) return 1;
  HKARCHIVE top = handle;
  // Climbs from a view to the archive that holds the file, moving the lock along, because the
  // block index is looked up in that archive's table. An unknown archive or an index past the
  // table counts as local.
  for (int depth = 0; depth < 16 && a && a->parent; ++depth) {
    top = a->parent;
    lock.Reset(top);
    a = lock.Get();
  }
  if (!a || blockIndex >= V::BlockCount(a)) return 1;
  const V::FileEntry entry = V::GetBlockEntry(a, blockIndex);
  Kobrinth::File::StreamRecord* stream = nullptr;
  uint64_t base = 0;
  ArchiveStream(a, &stream, &base);
  return V::IsRangeLocal(stream, base + entry.position, GetStoredSize(entry.compressedSize, top)) ? 1 : 0;
}

bool FetchFileRangesByName(const char* name, bool sync, RequestStatus* status, CompletionCallback* completion,
                           uint32_t tag) {
  FilePart part;
  if (!LocateFilePart(0, name, nullptr, 0, part)) return false;
  return FetchFileRanges(sync, part, name, status, completion, tag);
}

bool FetchFileRangesInArchive(const char* name, const char* archiveName, bool sync, RequestStatus* status,
                              CompletionCallback* completion, uint32_t tag) {
  const HKARCHIVE archive = archiveName ? KFileFindOpenArchive(archiveName) : 0;
  FilePart part;
  if (!archive || !LocateFilePart(archive, name, nullptr, 0, part)) return false;
  return FetchFileRanges(sync, part, name, status, completion, tag);
}

bool FetchOpenFile(HKFILE file, bool sync, RequestStatus* status, CompletionCallback* completion, uint32_t tag) {
  FilePart part;
  GetFileStatus(file, &part);
  // A null handle also ends here, as its part has no stream; the call below can therefore use
  // file->file. Having nothing to fetch is success, and the completion has to hear of it.
  if (!part.stream || part.entry.compressedSize == 0) {
    TellOnce(completion, true);
    return true;
  }
  return FetchFileRanges(sync, part, file->file->name ? file->file->name : "", status, completion, tag);
}

bool FetchOpenFileRange(HKFILE file, uint64_t offset, uint64_t size, bool sync, RequestStatus* status,
                        CompletionCallback* completion, uint32_t tag) {
  FilePart part;
  GetFileStatus(file, &part);
  if (part.entry.compressedSize == 0 || offset >= part.entry.compressedSize) return false;
  // offset and size are stored bytes, cut at the entry's end without adding chunk MD5s: 1000
  // stored bytes with offset 900 and size 200 give 100.
  const uint64_t n = std::min(size, part.entry.compressedSize - offset);
  return FetchStored(part, offset, n, sync, status, completion, tag);
}

bool FetchArchiveFileRange(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, bool sync,
                           RequestStatus* status, CompletionCallback* completion, uint32_t tag) {
  FilePart part;
  if (!LocateFilePart(archive, name, nullptr, 0, part)) return false;
  // Stored offsets of one delta do not give a usable part of the file, so the chain is fetched
  // whole.
  if (part.entry.deltaFlag) return FetchFileRanges(sync, part, name, status, completion, tag);
  // A range past the end needs nothing and succeeds, so a queued caller is told at once.
  if (offset >= part.entry.compressedSize) {
    if (!sync) TellOnce(completion, true);
    return true;
  }
  if (size > part.entry.compressedSize - offset) size = part.entry.compressedSize - offset;
  const uint64_t c = RawChunkSize(HKARCHIVE(part.archive));
  const uint64_t end = offset + size;
  // Both ends move on by 16 bytes for each chunk begun before them. With 65536-byte chunks, offset
  // 65536 and size 65536 run from 65552 to 131104: 65536 bytes of data and 16 more.
  const uint64_t from = offset + 16 * CeilDiv(offset, c);
  const uint64_t to = end + 16 * CeilDiv(end, c);
  return FetchStored(part, from, to - from, sync, status, completion, tag);
}

bool GetLogicalRangeLocalAmount(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, uint64_t* local,
                                uint64_t* total) {
  if (!local || !total) return false;
  auto* source = new LocalityHelper::PathSource(archive, name);
  if (!source->Found()) {
    delete source;
    return false;
  }
  GetIsLogicalLocalAmountHelper helper(source, offset, size, local, total);
  return helper.Run();
}

namespace {

// Counts this one version with its chunk MD5s and does not follow a delta to its source. An empty
// part adds 0 to both sums.
void AddPartAmount(const FilePart& part, uint64_t* local, uint64_t* total) {
  const uint64_t stored = GetStoredSize(part.entry.compressedSize, part.archive);
  *total += stored;
  *local += HasStorage(part.stream) ? GetRangeLocalBytes(part.stream, part.base + part.entry.position, stored) : stored;
}

}  // namespace

bool GetOpenFileLocalAmount(HKFILE file, uint64_t* local, uint64_t* total) {
  if (!local || !total) return false;
  FilePart part;
  GetFileStatus(file, &part);
  AddPartAmount(part, local, total);
  return true;
}

bool GetArchiveFileLocalAmount(HKARCHIVE archive, const char* name, uint64_t* local, uint64_t* total) {
  FilePart part;
  if (!local || !total || !LocateFilePart(archive, name, nullptr, 0, part)) return false;
  AddPartAmount(part, local, total);
  return true;
}

bool IsStoredRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size) {
  FilePart part;
  if (!LocateFilePart(archive, name, nullptr, 0, part)) return false;
  // Nothing is stored past the end, so such a range is local.
  if (offset >= part.entry.compressedSize) return true;
  if (size > part.entry.compressedSize - offset) size = part.entry.compressedSize - offset;
  const uint64_t c = RawChunkSize(HKARCHIVE(part.archive));
  const uint64_t end = offset + size;
  // Shifts both ends for the MD5s by the same sum as FetchArchiveFileRange, so a range fetched
  // there is the one tested here.
  const uint64_t from = part.entry.position + offset + 16 * CeilDiv(offset, c);
  const uint64_t to = part.entry.position + end + 16 * CeilDiv(end, c);
  // For a view this is the parent's path, which matches part.base and the entry's position: both
  // refer to the parent's file.
  const std::string path = ArchivePath(HKARCHIVE(part.archive));
  if (!FileStack_Streaming::IsStreamedFile(path.c_str())) return true;
  return GetRangeLocalBytesByName(path.c_str(), part.base + from, to - from) >= to - from;
}

bool MarkArchiveFileRemote(HKARCHIVE archive, const char* name) {
  FilePart part;
  if (!LocateFilePart(archive, name, nullptr, 0, part)) return false;
  const std::string path = ArchivePath(HKARCHIVE(part.archive));
  // Covers the stored data and chunk MD5s of the version found; the versions under a delta keep
  // their state.
  return MarkRangeRemoteByName(path.c_str(), part.base + part.entry.position,
                               GetStoredSize(part.entry.compressedSize, part.archive));
}
bool MarkArchiveFileRemote(const char* name) { return MarkArchiveFileRemote(0, name); }

// Compares the file's length with the archive's end. Equal is complete and shorter is not. A
// longer file has a tail, which is accepted while the archive is open for writing and otherwise
// left to CheckTailComplete.
bool IsArchiveComplete(HKARCHIVE handle) {
  V::ArchiveLock lock(handle, false);
  V::Archive* a = lock.Get();
  if (!a || !a->file) return false;
  const uint64_t end = a->archiveEnd;  // file position of the archive's end
  const uint64_t fileSize = KFileGetFileSize(a->file);
  if (fileSize == end) return true;
  if (fileSize < end) return false;
  if (a->flags & 0x10) return true;  // open for writing
  return Kobrinth::Storage::CheckTailComplete(V::GetFileStream(a->file), end, fileSize);
}

// Adds a partial file to the running streaming state, using the size and version in its trailer.
// Returns false without touching the outputs when streaming is off, the path is empty, or the file
// cannot be opened or has no readable trailer.
bool RegisterPartialFile(const char* path, uint32_t* chunkSize, uint64_t* dataSize, int32_t* fileVersion) {
  ManifestInfo* state = StreamingRunning() ? GetStreamingState() : nullptr;
  if (!state || !path || !*path) return false;
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(path, 0x1005, &file) && !Kobrinth::File::Open(path, 0x100F, &file)) return false;
  uint32_t chunk = 0;
  uint64_t size = 0;
  int32_t version = 0;
  const bool ok = Kobrinth::Storage::ReadPartialTrailer(file, nullptr, &chunk, &size, &version);
  // Closed before the result is tested, so a bad trailer does not leave the file open.
  Kobrinth::File::Close(file);
  if (!ok) return false;
  if (chunkSize) *chunkSize = chunk;
  if (dataSize) *dataSize = size;
  if (fileVersion) *fileVersion = version;
  char absolute[1024];
  // If no absolute path can be made, the given one is used.
  if (!Kobrinth::File::GetAbsolutePath(path, absolute, sizeof absolute, 0))
    Kobrinth::String::Copy(absolute, path, sizeof absolute);
  for (char* c = absolute; *c; ++c)
    if (*c == '\\') *c = '/';
  Manifests::FileItem item(path);
  item.fileName = path;
  item.transportItemName = path;
  item.path = "old-version1-base";
  item.localPath = absolute;
  // This is the data size from the trailer, which can differ from the partial file's present
  // length.
  item.size = int64_t(size);
  item.fileVersion = version;
  state->AddFile(FindStream(path), item);
  return true;
}

bool RegisterPartialFile(const char* path) { return RegisterPartialFile(path, nullptr, nullptr, nullptr); }

}  // namespace Kobrinth::Streaming
