/*
 * Writes file data into an archive, either as plain bytes or as compressed sectors with an offset
 * table and checksums. BuildWriteAwareHandlers lets the reading side build its handlers, then
 * replaces the data handler when the request needs a writing one. The appending handlers accept
 * data strictly in order, take room in the archive at the first write and store the block entry
 * when the last byte arrives or when FlushData finds that the file ended early. The in-place
 * handlers take the whole new content in one call at offset 0. A failure sets failed, which keeps
 * the entry from being marked in use.
 */
#include "archive/WriteHandler.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "archive/ArchiveTables.h"
#include "archive/ArchiveWrite.h"
#include "archive/BaseLayers.h"
#include "archive/Errors.h"
#include "archive/FileOpen.h"
#include "archive/FreeSpace.h"
#include "archive/HandlerChoice.h"
#include "archive/MD5BlockLayer.h"

namespace System_Vexpak {

using namespace Kobrinth::Vexpak;

namespace {

// Stands in dataOffset until the first write has taken a position.
constexpr uint64_t kNotPlaced = UINT64_MAX;
// A file with this index has no block table entry, so its entry is changed only in the file
// object.
constexpr int32_t kNoEntryIndex = -2;
constexpr uint64_t k4GiB = 1ull << 32;
// One-piece files are held and compressed in a single buffer; above 64 MiB they are split into
// sectors instead.
constexpr uint64_t kMaxOnePiece = 64u << 20;

bool HasEntryIndex(const FileObject* f) { return f && f->archive && f->entryIndex != kNoEntryIndex; }

void ReportWrite(FileObject* f, const char* function, const char* what) {
  Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - %s - %s", function, what,
         f && f->name ? f->name : "");
}

// The source's MD5 block state follows the data to its position.
void MoveMD5Base(FileObject* source, uint64_t position) {
  // The block state and the source handler each keep the start of the data, so both must move or
  // the source would work from the old place. A source without MD5 state is left alone.
  if (!source || !source->md5BlockState) return;
  if (MD5BlockState* s = GetMD5BlockState(source)) s->base = position;
  if (auto* inner = dynamic_cast<BasicIOHandler*>(source->dataHandler)) inner->dataOffset = position;
}

// Prepares the archive of an in-place rewrite, whose entry changes with it.
bool PrepareOwner(FileObject* f) {
  // Succeeds with nothing to do when there is no archive or flag 0x10 is clear; otherwise the
  // preparation runs under the archive mutex.
  if (!f || !f->archive || !(f->archive->flags & 0x10)) return true;
  std::lock_guard<Core::Mutex> guard(f->archive->mutex);
  return PrepareArchiveForChanges(f->archive);
}

}  // namespace

// ---------------------------------------------------------------- whole files

VexpakReadWriteHandler::VexpakReadWriteHandler(FileObject* f, FileObject* src, uint64_t offset)
    : VexpakReadHandler(f, src, offset) {}

bool VexpakReadWriteHandler::SendWrite(const uint8_t* buffer, uint64_t offset, uint32_t count) {
  uint32_t n = count;
  // The qualified call skips the WriteData override, which would otherwise check the order again
  // and count the bytes twice.
  return BasicIOHandler::WriteData(buffer, offset, &n) && n == count;
}

// Takes room once per file; later calls return at once. reuseHoles is passed on to the allocator.
// Fails when the file has no entry index.
bool VexpakReadWriteHandler::Place(bool reuseHoles) {
  if (IsPlaced()) return true;
  if (!HasEntryIndex(file)) return false;
  Archive* a = file->archive;
  const FileEntry stored = GetBlockEntry(a, uint32_t(file->entryIndex));
  file->entry.position = stored.position;
  file->entry.compressedSize = stored.compressedSize;
  // A compressed size of 0 means it is not known yet, so the file size is the room asked for.
  const uint64_t size = file->entry.compressedSize ? file->entry.compressedSize : file->entry.fileSize;
  const uint64_t position = AllocateSpace(a, size, reuseHoles, false);
  dataOffset = file->entry.position = position;
  placedHere_ = true;
  MoveMD5Base(source, position);
  // The table learns the position now, before any data is written; StoreWholeEntry adds the in-use
  // flag once the data is there.
  SetBlockEntry(a, uint32_t(file->entryIndex), file->entry);
  return true;
}

// Plain data is stored as given, so both sizes are equal.
void VexpakReadWriteHandler::StoreWholeEntry() {
  file->entry.compressedSize = file->entry.fileSize;
  // Only data that was all written makes the entry a stored file.
  if (!failed) file->entry.flags |= KFILE_BLOCK_IN_USE;
  if (HasEntryIndex(file)) SetBlockEntry(file->archive, uint32_t(file->entryIndex), file->entry);
}

// Takes the next piece of the file. A piece that leaves a gap, repeats bytes or runs past the
// larger of the two sizes is refused before anything is placed or written.
bool VexpakReadWriteHandler::WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) {
  const uint32_t c = *count;
  const uint64_t limit = std::max(file->entry.compressedSize, file->entry.fileSize);
  if (offset != bytesWritten || offset >= k4GiB || offset + c > limit) return false;
  if (!Place(true)) return false;
  const bool ok = SendWrite(buffer, offset, c);
  // Counted even after a failure, so the caller's next offset still matches; failed remembers the
  // loss.
  bytesWritten += c;
  if (!ok) {
    failed = true;
    ReportWrite(file, "VexpakReadWriteHandler::WriteData", "write failed");
  }
  // The piece that reaches the file size completes the entry: with a size of 100, pieces of 60 and
  // 40 store it on the second.
  if (file->entry.fileSize < k4GiB && bytesWritten == file->entry.fileSize) StoreWholeEntry();
  return ok;
}

bool VexpakReadWriteHandler::FlushData() {
  if (bytesWritten == 0) {
    // A new file nothing was written to is stored empty; an existing file
    // opened for writing and only read stays as it is.
    if (!IsPlaced() && HasEntryIndex(file)) {
      file->entry.position = 0;
      file->entry.fileSize = 0;
      StoreWholeEntry();
    }
    return !failed;
  }
  // The file ended early. With 100 bytes planned, 60 written and no expected size, the room is
  // trimmed from 100 to 60 and both sizes in the entry become 60.
  if ((expectedSize == 0 || expectedSize != bytesWritten) && bytesWritten != file->entry.fileSize) {
    if (file->archive && placedHere_) TrimDataEnd(file->archive, dataOffset, file->entry.fileSize, bytesWritten, false);
    if (file->entry.compressedSize != bytesWritten) {
      file->entry.fileSize = bytesWritten;
      StoreWholeEntry();
    }
  }
  return !failed;
}

bool VexpakInPlaceReadWriteHandler::WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) {
  const uint32_t c = *count;
  // The new content may be shorter than the old but not longer, since it goes where the old
  // content lies.
  if (offset != 0 || c > file->entry.fileSize) return false;
  // Runs before the entry changes, so a refusal leaves the sizes as they were.
  if (!PrepareOwner(file)) return false;
  file->entry.compressedSize = file->entry.fileSize = c;
  if (!Place(false)) return false;
  const bool ok = SendWrite(buffer, 0, c);
  inPlaceBytesWritten += c;
  if (!ok) {
    failed = true;
    ReportWrite(file, "VexpakInPlaceReadWriteHandler::WriteData", "write failed");
  }
  if (inPlaceBytesWritten == file->entry.fileSize) StoreWholeEntry();
  return ok;
}

// ---------------------------------------------------------------- sectors

SectorReadWriteHandler::SectorReadWriteHandler(FileObject* f, const ArchiveDataInfo& info, bool allocate,
                                               const std::vector<uint16_t>& codes)
    : SectorReadHandler(f, info, allocate) {
  // The low byte becomes the step's first member and the high byte its second: 0x0502 gives 2 and
  // 5.
  for (uint16_t code : codes) compressionList.push_back(System_KComp::Step{uint8_t(code & 0xFF), uint8_t(code >> 8)});
  if (compressionList.empty()) compressionList.push_back(System_KComp::Step{KCOMP_TYPE_ZLIB, 0});
  // Kept apart from the entry because FlushData may lower the file size, while ReleaseDataEnd
  // needs the size that was first planned.
  reservedSize = f ? f->entry.fileSize : 0;
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
  // A writer that never finished gives the position back without counting
  // its bytes: nothing in the directory points at them.
  if (holdsWritePosition && file && file->archive) ReleaseDataEnd(file->archive, 0, 0, false);
  holdsWritePosition = false;
}

// Fixes the sector size and count from the file size, so the size must be settled before the first
// write. A file of 10000 bytes in 4096-byte sectors has 3 sectors and 5 table entries: three
// starts, the end of the last sector and the end of the checksums. Entry 0 is 20, the first byte
// after the table itself.
void SectorReadWriteHandler::PrepareSectorTable() {
  tablePrepared = true;
  FileEntry& e = file->entry;
  const uint64_t F = e.fileSize;
  writeSectorSize = sectorSize;
  if ((e.flags & KFILE_BLOCK_ONE_PIECE) && F <= kMaxOnePiece && F > 0) writeSectorSize = uint32_t(F);
  if ((e.flags & KFILE_BLOCK_ONE_PIECE) && F > kMaxOnePiece) {
    e.flags &= ~KFILE_BLOCK_ONE_PIECE;
    e.flags |= KFILE_BLOCK_SECTOR_EXTRA;
  }
  if (writeSectorSize == 0) writeSectorSize = 4096;
  writeSectorCount = F == 0 ? 0 : uint32_t((F - 1) / writeSectorSize + 1);
  // With fewer than two sectors no table is stored, and the data starts at offset 0. Three entries
  // still keep the indexes n and n + 1 valid.
  if (writeSectorCount < 2) {
    writeTable.assign(3, 0);
    e.flags |= KFILE_BLOCK_ONE_PIECE;
    e.flags &= ~KFILE_BLOCK_SECTOR_EXTRA;
    if (F > 0) writeSectorSize = uint32_t(F);
  } else {
    writeTable.assign(size_t(writeSectorCount) + 2, 0);
    writeTable[0] = (writeSectorCount + 2) * 4;
  }
  pending.assign(std::max<uint32_t>(writeSectorSize, 1), 0);
}

// Only the last sector can be short: 10000 bytes in 4096-byte sectors leave 1808 for sector 2. An
// exact multiple ends with a full sector.
uint32_t SectorReadWriteHandler::WriteSectorLength(uint32_t sector) const {
  const uint64_t F = file->entry.fileSize;
  if (sector + 1 == writeSectorCount && F % writeSectorSize) return uint32_t(F % writeSectorSize);
  return writeSectorSize;
}

// room goes in as the space available and comes out as the stored length.
bool SectorReadWriteHandler::CompressSector(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t* room,
                                            uint32_t sector) {
  uint8_t flag = 0;
  if (!System_KComp::Compress(dst, room, &flag, src, length, uint32_t(compressionList.size()), compressionList.data()))
    return false;
  if (flag && writeSectorCount > 1) {
    if (writeChecksums.empty()) writeChecksums.assign(writeSectorCount, 0);
    uint32_t sum = uint32_t(adler32(0, dst, *room));
    // In the table 0 stands for a sector without a checksum. A real sum can also come out as 0,
    // because adler32 is started from 0 here, so it is stored as 0xFFFFFFFF.
    writeChecksums[sector] = sum ? sum : 0xFFFFFFFFu;
  }
  return true;
}

// Compresses s sectors starting at sector k and writes them in one piece. Each end is computed
// from the entry before it, so sectors must come in order: from a start of 20, stored lengths of
// 1000 and 1200 give ends of 1020 and 2220.
bool SectorReadWriteHandler::WriteSectors(const uint8_t* buffer, uint32_t k, uint32_t s) {
  if (s == 0) return true;
  if (uint64_t(k) + s > writeSectorCount && !(writeSectorCount < 2 && k == 0 && s == 1)) return false;
  std::vector<uint8_t> scratch(size_t(s) * writeSectorSize);
  uint32_t total = 0;
  for (uint32_t i = 0; i < s; ++i) {
    const uint32_t length = writeSectorCount < 2 ? uint32_t(file->entry.fileSize) : WriteSectorLength(k + i);
    uint32_t room = length;
    if (!CompressSector(buffer + size_t(i) * writeSectorSize, length, scratch.data() + total, &room, k + i))
      return false;
    writeTable[k + i + 1] = writeTable[k + i] + room;
    total += room;
  }
  // Tested before the write, so an in-place rewrite that is too large leaves the old sectors on
  // disk untouched.
  if (!Fits(writeTable[k + s])) return false;
  return WriteRaw(scratch.data(), writeTable[k], total);
}

bool SectorReadWriteHandler::WriteRaw(const uint8_t* buffer, uint64_t offset, uint32_t count) {
  // The first write takes the archive's data end and keeps it locked, because the final length is
  // unknown until the last sector is compressed. StoreSectorEntry or the destructor gives it back.
  if (dataOffset == kNotPlaced) {
    if (!file->archive) return false;
    const uint64_t position = LockDataEnd(file->archive);
    holdsWritePosition = true;
    dataOffset = file->entry.position = position;
    MoveMD5Base(source, position);
  }
  uint32_t n = count;
  return BasicIOHandler::WriteData(buffer, offset, &n) && n == count;
}

// Cuts the incoming pieces into sectors. With 10000 bytes, 4096-byte sectors and two pieces of
// 5000, the first writes sector 0 and keeps 904 bytes in pending. The second adds 3192 bytes to
// complete sector 1, then writes the remaining 1808 as sector 2 and finishes the file.
bool SectorReadWriteHandler::WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) {
  const uint32_t c = *count;
  const uint64_t F = file->entry.fileSize;
  if (finished || offset != bytesWritten || offset >= k4GiB || offset + c > F) return false;
  if (offset == 0 && !tablePrepared) PrepareSectorTable();
  const uint32_t ss = writeSectorSize;
  uint32_t k = uint32_t(offset / ss);
  const uint32_t r = uint32_t(offset % ss);
  const bool reachesEnd = offset + c == F;
  bool ok = true;
  uint32_t consumed = 0;
  if (r != 0) {
    // The piece neither fills the open sector nor ends the file, so it is only collected.
    if (r + c < ss && !reachesEnd) {
      memcpy(pending.data() + r, buffer, c);
      bytesWritten += c;
      return true;
    }
    // Takes what the open sector still lacks, or less when the file ends inside it.
    const uint32_t take = std::min(c, ss - r);
    memcpy(pending.data() + r, buffer, take);
    ok = WriteSectors(pending.data(), k, 1);
    consumed = take;
    ++k;
  }
  const uint32_t rest = c - consumed;
  if (ok && rest > 0) {
    const uint8_t* p = buffer + consumed;
    if (reachesEnd) {
      // Rounds up, so a short last sector is written too; WriteSectorLength keeps the read inside
      // the buffer.
      ok = WriteSectors(p, k, (rest - 1) / ss + 1);
    } else {
      const uint32_t whole = rest / ss;
      // Whole sectors are compressed straight from the caller's buffer, and the remainder opens
      // the next sector at the start of pending.
      if (whole) ok = WriteSectors(p, k, whole);
      memcpy(pending.data(), p + size_t(whole) * ss, rest - whole * ss);
    }
  }
  bytesWritten += c;
  if (!ok) {
    failed = true;
    ReportWrite(file, "SectorReadWriteHandler::WriteData", "writing sectors failed");
  }
  if (reachesEnd && ok) ok = FinishWrite();
  return ok;
}

// Finishes a file that its writes did not complete. A finished file only reports its result, a
// file that was only read is left alone, and one without any data is stored empty.
bool SectorReadWriteHandler::FlushData() {
  if (finished) return !failed;
  if (bytesWritten == 0 && dataOffset != kNotPlaced && !tablePrepared) return true;  // read, never written
  if (!tablePrepared) {
    if (bytesWritten == 0) file->entry.fileSize = 0;
    PrepareSectorTable();
  }
  if (bytesWritten == 0) {
    if (dataOffset == kNotPlaced) file->entry.position = 0;
    return FinishWrite();
  }
  // All the data has arrived, so the last WriteData has already finished the file or set failed.
  if ((expectedSize == 0 && bytesWritten == file->entry.fileSize) || expectedSize == bytesWritten) return !failed;
  // The file ends early: what was written is the file.
  const uint64_t F = bytesWritten;
  file->entry.fileSize = F;
  const uint32_t oldCount = writeSectorCount;
  // If 5000 of 10000 planned bytes came, the count drops from 3 to 2 and the table from 20 to 16
  // bytes. Entry 0 stays 20 because sector 0 already lies there, which leaves 4 unused bytes
  // between them.
  writeSectorCount = uint32_t((F - 1) / writeSectorSize + 1);
  // If only 1000 of 10000 bytes came, no sector has been written yet. The cleared table makes the
  // data start at offset 0, as a file without a stored table requires.
  if (writeSectorCount < 2 && oldCount >= 2) {
    writeTable.assign(3, 0);
    file->entry.flags |= KFILE_BLOCK_ONE_PIECE;
    file->entry.flags &= ~KFILE_BLOCK_SECTOR_EXTRA;
  } else if (writeSectorCount >= 2) {
    writeTable.resize(size_t(writeSectorCount) + 2);
    if (!writeChecksums.empty()) writeChecksums.resize(writeSectorCount);
  }
  // Bytes beyond the last full sector are still in pending and must be written before the tables.
  if (F % writeSectorSize != 0 || writeSectorCount < 2) {
    if (!failed && !WriteSectors(pending.data(), uint32_t(F / writeSectorSize), 1)) {
      failed = true;
      ReportWrite(file, "SectorReadWriteHandler::FlushData", "writing the last sector failed");
    }
  }
  return FinishWrite();
}

bool SectorReadWriteHandler::ResizeTable() {
  if (bytesWritten != 0 || tablePrepared) return false;
  return true;  // the table is sized from the file size at the first write
}

// Puts the compressed checksums right after the last sector and records where they end. Without
// checksums the last two table entries are equal, which marks them as absent.
bool SectorReadWriteHandler::WriteChecksumTable() {
  const uint32_t n = writeSectorCount;
  if (writeChecksums.empty() || n < 2) {
    writeTable[n + 1] = writeTable[n];
    return true;
  }
  std::vector<uint8_t> bytes(size_t(n) * 4);
  memcpy(bytes.data(), writeChecksums.data(), bytes.size());
  uint32_t length = uint32_t(bytes.size());
  uint8_t flag = 0;
  System_KComp::Step step{KCOMP_TYPE_SPARSE, 0};
  if (!System_KComp::Compress(bytes.data(), &length, &flag, bytes.data(), uint32_t(bytes.size()), 1, &step))
    return false;
  // The extra 1 makes the limit strict: with an old size of 1000 and sectors ending at 900, 99
  // bytes of checksums fit and 100 do not.
  if (!Fits(uint64_t(writeTable[n]) + length + 1)) return false;
  if (!WriteRaw(bytes.data(), writeTable[n], length)) return false;
  writeTable[n + 1] = writeTable[n] + length;
  return true;
}

void SectorReadWriteHandler::StoreSectorEntry(bool ok) {
  const uint32_t n = writeSectorCount;
  // The last table entry is the end of everything stored, so the size covers the offset table, the
  // sectors and the checksums.
  file->entry.compressedSize = writeTable[n + 1];
  if (ok && !failed) file->entry.flags |= KFILE_BLOCK_IN_USE;
  if (!ok) failed = true;
  finished = true;
  if (holdsWritePosition) {
    // Room is counted only for a file that was wholly written.  The write
    // mutex goes before the archive mutex is taken: the archive mutex is
    // always the outer one (creation holds it while it reserves room).
    ReleaseDataEnd(file->archive, file->entry.compressedSize, reservedSize, ok && !failed);
    holdsWritePosition = false;
  }
  if (HasEntryIndex(file)) SetBlockEntry(file->archive, uint32_t(file->entryIndex), file->entry);
}

// Writes the checksums first, because they set the last table entry, and then the table at offset
// 0 in the room that entry 0 left for it. StoreSectorEntry runs on failure too, so a held write
// position is released either way.
bool SectorReadWriteHandler::FinishWrite() {
  const uint32_t n = writeSectorCount;
  bool ok = !failed && WriteChecksumTable();
  if (ok && n > 1) ok = WriteRaw(reinterpret_cast<const uint8_t*>(writeTable.data()), 0, (n + 2) * 4);
  if (!ok && !failed) ReportWrite(file, "SectorReadWriteHandler::FinishWrite", "writing the sector tables failed");
  StoreSectorEntry(ok);
  return ok;
}

// An old stored size of 4 GiB or more sets no limit.
bool SectorInPlaceReadWriteHandler::Fits(uint64_t end) const {
  return oldStoredSize_ >= k4GiB || end <= oldStoredSize_;
}

bool SectorInPlaceReadWriteHandler::WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) {
  const uint32_t c = *count;
  if (offset != 0 || c > file->entry.fileSize || finished) return false;
  if (!started_) {
    started_ = true;
    // Saved on the first call, because StoreSectorEntry later replaces the entry's compressed size
    // with the new one.
    oldStoredSize_ = file->entry.compressedSize;
  }
  if (!PrepareOwner(file)) return false;
  file->entry.fileSize = c;
  PrepareSectorTable();
  // Empty content has no sectors: WriteSectors then does nothing, and FinishWrite stores an entry
  // of size 0.
  const uint32_t sectors = c == 0 ? 0 : (c - 1) / writeSectorSize + 1;
  bool ok = WriteSectors(buffer, 0, sectors);
  if (ok) {
    bytesWritten += c;
    ok = FinishWrite();
  } else {
    failed = true;
    ReportWrite(file, "SectorInPlaceReadWriteHandler::WriteData", "the new sectors do not fit");
  }
  return ok;
}

bool SectorInPlaceReadWriteHandler::WriteChecksumTable() {
  // The checksum table must end before the old stored size.
  return SectorReadWriteHandler::WriteChecksumTable();
}

// Unlike the base version, a failure returns before StoreSectorEntry, so the block table does not
// receive the new entry.
bool SectorInPlaceReadWriteHandler::FinishWrite() {
  const uint32_t n = writeSectorCount;
  if (!WriteChecksumTable()) {
    failed = true;
    return false;
  }
  if (n > 1 && !WriteRaw(reinterpret_cast<const uint8_t*>(writeTable.data()), 0, (n + 2) * 4)) {
    failed = true;
    return false;
  }
  StoreSectorEntry(true);
  return true;
}

}  // namespace System_Vexpak

namespace Kobrinth::Vexpak {
namespace {

using System_Vexpak::DataHandlerKind;

}  // namespace

// Builds the handlers for an opened file. Pure reading kinds keep what the reading side built; for
// the others only the data handler is exchanged, in the same memory.
bool BuildWriteAwareHandlers(System_Vexpak::IORequest* request) {
  FileObject* f = request->file;
  ArchiveDataInfo info;
  if (!ArchiveDataInfoForOpen(request, &info)) return false;
  const DataHandlerKind kind = System_Vexpak::ChooseDataHandler(request->flags, info.flags, f->entry.flags);
  if (!BuildFileHandlers(f, info, request->flags)) return false;
  if (kind == DataHandlerKind::VexpakRead || kind == DataHandlerKind::SectorRead) return true;
  // The reading side built the error handler; the data handler is replaced.
  void* area = GetDataHandlerArea(f);
  // The handler lives in a fixed area and was not allocated by itself, so its destructor is called
  // directly. The pointer is cleared so that nothing refers to the destroyed object if the next
  // constructor throws.
  f->dataHandler->~IOHandler();
  f->dataHandler = nullptr;
  // Placement new does not check the size, so a class that outgrew the area would overwrite what
  // follows it.
  static_assert(sizeof(System_Vexpak::SectorInPlaceReadWriteHandler) <= kDataHandlerAreaSize);
  static_assert(sizeof(System_Vexpak::VexpakInPlaceReadWriteHandler) <= kDataHandlerAreaSize);
  switch (kind) {
    case DataHandlerKind::VexpakReadWrite:
      f->dataHandler = new (area) System_Vexpak::VexpakReadWriteHandler(f, info.dataFile, f->entry.position);
      break;
    case DataHandlerKind::VexpakInPlaceReadWrite:
      f->dataHandler = new (area) System_Vexpak::VexpakInPlaceReadWriteHandler(f, info.dataFile, f->entry.position);
      break;
    default: {
      uint64_t inlineEntries = 0;
      uint32_t* inlineTable = GetInlineSectorTable(f, &inlineEntries);
      const uint64_t needed =
          System_Vexpak::InlineSectorTableEntries(0, f->entry.flags, f->entry.fileSize, info.sectorSize);
      // The inline table is used only when it exists and holds all the entries needed; otherwise
      // the handler allocates its own.
      const bool allocate = !inlineTable || inlineEntries < needed || needed == 0;
      std::vector<uint16_t> codes;
      {
        // Copied under the archive mutex, so the list cannot change while the handler is being
        // constructed.
        std::lock_guard<Core::Mutex> guard(f->archive->mutex);
        codes = f->archive->compressionList;
      }
      if (kind == DataHandlerKind::SectorInPlaceReadWrite)
        f->dataHandler = new (area) System_Vexpak::SectorInPlaceReadWriteHandler(f, info, allocate, codes);
      else
        f->dataHandler = new (area) System_Vexpak::SectorReadWriteHandler(f, info, allocate, codes);
      break;
    }
  }
  return true;
}

// The order matters: the reading side's factory is installed first and then replaced. Since it
// installs itself only once, a later call to it does not undo the replacement.
void InstallWriteHandlerFactory() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallArchiveHandlerFactory();  // the reading side's, installed once, replaced here
    System_Vexpak::SetArchiveHandlerFactory(BuildWriteAwareHandlers);
  });
}

}  // namespace Kobrinth::Vexpak
