/*
 * Serves reads of archive files: builds a data handler and an error handler for an opened file,
 * then turns byte ranges into reads of the data file, unscrambling, checking and decoding sectors
 * on the way. Reads enter through the file's readFunction. For a file split into sectors this
 * starts as InitThunk, which loads the offset and checksum tables and then gives way to ReadThunk;
 * the tables must come first because sector positions are taken from them. ReadSectors then goes,
 * directly or through a one-sector cache, to ReadAndDecompressData and ProcessSectors. Several
 * failure paths ask the file's error handler before giving up.
 */
#include "archive/DataHandler.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "archive/BaseLayers.h"
#include "archive/Compression.h"
#include "archive/ErrorHandler.h"
#include "archive/Errors.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/HandlerChoice.h"
#include "archive/HashString.h"
#include "archive/IOStackManager.h"
#include "archive/PkExplode.h"
#include "archive/StorageQuery.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sector tables are read as little-endian words");

namespace Kobrinth::Vexpak {

using System_Vexpak::BasicIOHandler;
using System_Vexpak::IORequest;

bool IsStreamed(const FileObject* file) {
  return file && file->stream && GetStorageQuery().IsStreamedWritable(file->stream);
}

// *count is the wanted length on entry and the transferred length on success. It is left alone on
// failure. A true result does not promise the full length, so ReadRaw compares the two.
bool ReadFileObjectAt(FileObject* file, uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (!file || !file->ioStack || !count) return false;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_READ;
  r.file = file;
  r.buffer = buffer;
  r.offset = offset;
  r.count = *count;
  if (!System_Vexpak::SendRequest(file->ioStack, &r)) return false;
  *count = r.count;
  return true;
}

// The size comes back in the request's offset field. UINT64_MAX means that the size is unknown,
// and InitializeSectorTable then skips its bounds test instead of failing.
uint64_t GetFileObjectSize(FileObject* file) {
  if (!file || !file->ioStack) return UINT64_MAX;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_GET_SIZE;
  r.file = file;
  return System_Vexpak::SendRequest(file->ioStack, &r) ? r.offset : UINT64_MAX;
}

bool ArchiveDataInfoForOpen(IORequest* request, ArchiveDataInfo* info) {
  FileObject* f = request->file;
  if (f->archive && GetArchiveDataInfo(f->archive, info)) return true;
  Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - no archive for %s", "ArchiveLayer::Open",
         request->name ? request->name : "");
  return false;
}

namespace {

bool ArchiveFactory(IORequest* request) {
  FileObject* f = request->file;
  ArchiveDataInfo info;
  if (!ArchiveDataInfoForOpen(request, &info)) return false;
  return BuildFileHandlers(f, info, request->flags);
}

}  // namespace

// The once flag makes repeated or concurrent calls harmless: the factory is registered a single
// time per process.
void InstallArchiveHandlerFactory() {
  static std::once_flag once;
  std::call_once(once, [] { System_Vexpak::SetArchiveHandlerFactory(ArchiveFactory); });
}

// Both handlers are constructed with placement new in areas obtained from the file object, so they
// must not be freed with delete. The static assertions keep a handler that outgrows its area from
// compiling.
bool BuildFileHandlers(FileObject* f, const ArchiveDataInfo& info, uint32_t requestFlags) {
  void* dataArea = GetDataHandlerArea(f);
  void* errorArea = GetErrorHandlerArea(f);
  if (!dataArea || !errorArea) return false;
  using System_Vexpak::DataHandlerKind;
  DataHandlerKind kind = System_Vexpak::ChooseDataHandler(requestFlags, info.flags, f->entry.flags);
  bool sectored = kind == DataHandlerKind::SectorRead || kind == DataHandlerKind::SectorReadWrite ||
                  kind == DataHandlerKind::SectorInPlaceReadWrite;
  // The writing handlers come with the archive writer; until then a file of
  // an archive is read with the reading handlers.
  static_assert(sizeof(System_Vexpak::SectorReadHandler) <= kDataHandlerAreaSize);
  static_assert(sizeof(System_Vexpak::VexpakReadHandler) <= kDataHandlerAreaSize);
  if (sectored) {
    uint64_t inlineEntries = 0;
    uint32_t* inlineTable = GetInlineSectorTable(f, &inlineEntries);
    uint64_t needed = System_Vexpak::InlineSectorTableEntries(0, f->entry.flags, f->entry.fileSize, info.sectorSize);
    // The table kept inline with the file object is used only when it exists and has room for the
    // needed entries. A needed count of 0 also leads to a heap table.
    bool allocate = !inlineTable || inlineEntries < needed || needed == 0;
    f->dataHandler = new (dataArea) System_Vexpak::SectorReadHandler(f, info, allocate);
  } else {
    f->dataHandler = new (dataArea) System_Vexpak::VexpakReadHandler(f, info.dataFile, f->entry.position);
  }
  bool repairDisabled = GetGlobalState().repairDisabled.load() != 0;
  static_assert(sizeof(VxpStandaloneRepairErrorHandler) <= kErrorHandlerAreaSize);
  static_assert(sizeof(VxpRepairOnDemandErrorHandler) <= kErrorHandlerAreaSize);
  switch (System_Vexpak::ChooseErrorHandler(requestFlags, info.rawChunkSize, repairDisabled)) {
    case System_Vexpak::ErrorHandlerKind::StandaloneRepair:
      f->errorHandler = new (errorArea) VxpStandaloneRepairErrorHandler;
      break;
    case System_Vexpak::ErrorHandlerKind::RepairOnDemand:
      f->errorHandler = new (errorArea) VxpRepairOnDemandErrorHandler;
      break;
    default: f->errorHandler = new (errorArea) VxpPlainErrorHandler; break;
  }
  return true;
}

}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {

using namespace Kobrinth::Vexpak;

namespace {

// The thunks are plain functions so that they can be stored in readFunction and writeFunction.
// Their addresses also carry state: IsInitialized compares readFunction with InitThunk.
bool ReadThunk(IOHandler* h, uint8_t* buffer, uint64_t position, uint32_t* count) {
  return static_cast<BasicIOHandler*>(h)->ReadData(buffer, position, count);
}
bool InitThunk(IOHandler* h, uint8_t* buffer, uint64_t position, uint32_t* count) {
  return static_cast<BasicIOHandler*>(h)->InitializeAndRead(buffer, position, count);
}
bool WriteThunk(IOHandler* h, const uint8_t* buffer, uint64_t position, uint32_t* count) {
  return static_cast<BasicIOHandler*>(h)->WriteData(buffer, position, count);
}

// Cuts a count so that the range ends at the limit: with limit 100, offset 90 and count 20 the
// result is 10. Testing the offset first keeps the subtraction from wrapping below zero.
uint32_t Clamp(uint32_t count, uint64_t limit, uint64_t offset) {
  if (offset >= limit) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, limit - offset));
}

// Returns a pointer into the given string, after its last slash or backslash, so the result lives
// only as long as the name. A null name gives an empty string.
const char* BaseName(const char* name) {
  if (!name) return "";
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // namespace

// ---------------------------------------------------------------- BasicIOHandler

BasicIOHandler::BasicIOHandler(FileObject* f, FileObject* src, uint64_t offset) : file(f), dataOffset(offset) {
  SetSource(src);
  if (file) {
    file->readFunction = ReadThunk;
    file->writeFunction = WriteThunk;
  }
}

BasicIOHandler::~BasicIOHandler() { SetSource(nullptr); }

// The new source gains its reference before the old one loses its own, so setting the same source
// again cannot drop the last reference in between. Passing null just releases, which is how the
// destructor uses it.
void BasicIOHandler::SetSource(FileObject* src) {
  if (src) AddFileRef(src);
  FileObject* old = source;
  source = src;
  if (old) ReleaseFile(old);
}

bool BasicIOHandler::ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  return ReadFileObjectAt(source, buffer, dataOffset + offset, count);
}

bool BasicIOHandler::InitializeAndRead(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (file) file->readFunction = ReadThunk;
  return ReadData(buffer, offset, count);
}

// The span is in the file's own bytes here, with no translation to the archive. A range that
// starts at or past the end becomes the file size with length 0.
bool BasicIOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool) {
  uint64_t size = file ? file->entry.fileSize : 0;
  if (*offset < size) {
    *length = static_cast<uint32_t>(std::min<uint64_t>(*length, size - *offset));
  } else {
    *offset = size;
    *length = 0;
  }
  return true;
}

bool BasicIOHandler::WriteData(const uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (!source || !source->ioStack || !count) return false;
  IORequest r;
  r.operation = IO_OP_WRITE;
  r.file = source;
  // The request has one buffer pointer for both directions, hence the cast.
  r.buffer = const_cast<uint8_t*>(buffer);
  r.offset = dataOffset + offset;
  r.count = *count;
  if (!SendRequest(source->ioStack, &r)) return false;
  *count = r.count;
  return true;
}

uint32_t BasicIOHandler::ClampReadLength(uint32_t count, FileObject* f, uint64_t offset) {
  return Clamp(count, f ? f->entry.fileSize : 0, offset);
}

// dataOffset is a copy taken at construction. When the entry's position changes, this must run
// before the next read or write, or the handler keeps using the old place.
void BasicIOHandler::RefreshDataOffset() {
  if (file) dataOffset = file->entry.position;
}

bool BasicIOHandler::ReadRawUpTo(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (!source || !source->ioStack) return false;
  return ReadFileObjectAt(source, buffer, dataOffset + offset, count);
}

// All or nothing: a short transfer counts as failure, though the buffer may already hold some of
// the bytes.
bool BasicIOHandler::ReadRaw(uint8_t* buffer, uint64_t offset, uint32_t count) {
  uint32_t got = count;
  return ReadRawUpTo(buffer, offset, &got) && got == count;
}

// ---------------------------------------------------------------- VexpakReadHandler

bool VexpakReadHandler::ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (ReadRaw(buffer, offset, *count)) return true;
  Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - PerformRead error %lld %d", "ReadData",
         static_cast<long long>(offset), static_cast<int>(*count));
  // Only a file of an archive whose source is not streamed is offered to the error handler, and
  // the handler's answer then becomes the result of the read.
  if (file && file->archive && !IsStreamed(source)) {
    if (VxpPlainErrorHandler* h = GetErrorHandler(file))
      return h->HandleNonStreamableFileError(file, buffer, offset, *count);
  }
  return false;
}

// The limit is the compressed size, not the file size, because this handler passes on the stored
// bytes without decoding them.
uint32_t VexpakReadHandler::ClampReadLength(uint32_t count, FileObject* f, uint64_t offset) {
  return Clamp(count, f ? f->entry.compressedSize : 0, offset);
}

// ---------------------------------------------------------------- SectorReadHandler

SectorReadHandler::SectorReadHandler(FileObject* f, const ArchiveDataInfo& info, bool tableMustBeAllocated)
    : VexpakReadHandler(f, info.dataFile, f->entry.position),
      sectorSize(info.sectorSize),
      tableOwnership(tableMustBeAllocated ? 1 : 2),
      rawChunkSize(info.rawChunkSize),
      archiveBase(info.basePosition),
      dataFile(info.dataFile) {
  const FileEntry& e = f->entry;
  uint64_t inlineEntries = 0;
  table = tableMustBeAllocated ? nullptr : GetInlineSectorTable(f, &inlineEntries);
  if (e.flags & KFILE_BLOCK_ONE_PIECE) {
    // One piece: one sector of the whole file.  Its stored bytes can never be
    // more than its output.
    tableOwnership = 2;
    sectorCount = 1;
    // A made-up table with the single range 0 to compressedSize lets the ordinary sector code read
    // the file. Nothing is loaded from the archive for it, so readFunction stays ReadThunk and the
    // file counts as initialized from the start.
    onePiece_[0] = 0;
    onePiece_[1] = static_cast<uint32_t>(e.compressedSize);
    onePiece_[2] = 0;
    table = onePiece_;
    sectorSize = static_cast<uint32_t>(e.fileSize);
    if (e.fileSize > UINT32_MAX || e.compressedSize > e.fileSize) refused = true;
  } else {
    // Replaces the ReadThunk that the base constructor installed, so the first read loads the
    // tables.
    if (f) f->readFunction = InitThunk;
    // An empty file stored in sectors has no sector to claim; a sector count
    // must fit the stored bytes (each entry of the offset table takes 4).
    if (e.fileSize == 0 || sectorSize == 0) {
      refused = true;
    } else {
      // Rounds up without overflow: 10000 bytes in sectors of 4096 give 9999 / 4096 + 1 = 3
      // sectors, whose offset table needs at least 16 stored bytes. The cap of 2^28 sectors keeps
      // (n + 2) * 4 within 32 bits in the later size computations.
      uint64_t n = (e.fileSize - 1) / sectorSize + 1;
      if (n > (1u << 28) || (n + 1) * 4 > e.compressedSize)
        refused = true;
      else
        sectorCount = static_cast<uint32_t>(n);
    }
  }
  if (e.flags & KFILE_BLOCK_SCRAMBLE_MASK) {
    transform = Transform::Scrambled;
    // The key depends on the name without its folders. With the position flag it also mixes in the
    // file size and the position relative to the archive's base, so the key stays the same
    // wherever the archive sits inside its container.
    fileKey = HashString(BaseName(f->name), HASH_TYPE_FILE_KEY);
    if (e.flags & KFILE_BLOCK_KEY_BY_POSITION)
      fileKey = (static_cast<uint32_t>(e.position - archiveBase) + fileKey) ^ static_cast<uint32_t>(e.fileSize);
  }
  // Everything other than the COMPRESSED setting selects Implode, whose path also copies sectors
  // that are stored as they are.
  decoder = (e.flags & KFILE_BLOCK_COMPRESSION_MASK) == KFILE_BLOCK_COMPRESSED ? Decoder::Decompress : Decoder::Implode;
}

SectorReadHandler::~SectorReadHandler() {
  delete[] checksums;
  if (tableOwnership == 0) delete[] table;
}

bool SectorReadHandler::IsInitialized() const { return !file || file->readFunction != InitThunk; }

// Only the last sector can be short. For 10000 bytes in sectors of 4096, sector 2 has 10000 % 4096
// = 1808 bytes; a file of 8192 bytes has remainder 0, so its last sector is full.
uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
  uint64_t size = file->entry.fileSize;
  if (sector + 1 == sectorCount && size % sectorSize) return static_cast<uint32_t>(size % sectorSize);
  return sectorSize;
}

uint32_t SectorReadHandler::ClampReadLength(uint32_t count, FileObject* f, uint64_t offset) {
  return Clamp(count, f ? f->entry.fileSize : 0, offset);
}

void SectorReadHandler::ReportEntry(const char* function, uint32_t code, const char* what) {
  const FileEntry& e = file->entry;
  Report(code, Core::kSeverityArchive, "%s - %s entry: %lld %llu %llu %u %d", function, what,
         static_cast<long long>(e.position), static_cast<unsigned long long>(e.compressedSize),
         static_cast<unsigned long long>(e.fileSize), e.flags, e.deltaFlag);
}

// Checks the n + 1 sector boundaries, which must rise strictly, so no stored sector is empty. The
// extra word after them, the end of the checksum table, is left to ChecksumTableLocation. Later
// code subtracts neighbouring entries without testing them again.
bool SectorReadHandler::ValidateSectorTable() {
  const FileEntry& e = file->entry;
  const uint32_t n = sectorCount;
  auto fail = [&](uint32_t i, uint32_t current, uint32_t previous) {
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive,
           "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", "ValidateSectorTable", i, current, previous,
           static_cast<long long>(e.position), static_cast<unsigned long long>(e.compressedSize),
           static_cast<unsigned long long>(e.fileSize), e.flags, e.deltaFlag);
    return false;
  };
  // Entry 0 is the table's own length: the sectors begin after it.
  if (table[0] < (n + 1) * 4 || table[0] > e.compressedSize) return fail(0, table[0], 0);
  for (uint32_t i = 1; i <= n; ++i) {
    if (table[i] <= table[i - 1] || table[i] > e.compressedSize) return fail(i, table[i], table[i - 1]);
    // No stored sector is longer than its output: decoding in place relies on it.
    if (table[i] - table[i - 1] > SectorLength(i - 1)) return fail(i, table[i], table[i - 1]);
  }
  return true;
}

bool SectorReadHandler::InitializeSectorTable() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  // Initialize already holds the mutex when it calls this; the mutex is recursive, so locking it
  // again is fine. The repeated test covers a thread that waited while another finished the work.
  if (IsInitialized()) return true;
  if (refused) {
    ReportEntry("InitializeSectorTable", KFILE_ERROR_FILE_INVALID, "refused sector layout");
    return false;
  }
  // n + 1 words bound the n sectors, and one more word gives the end of an optional checksum
  // table. For 3 sectors that is 5 words, or 20 bytes.
  const uint32_t n = sectorCount;
  const uint32_t bytes = (n + 2) * 4;
  // The table must lie inside the archive before room is made for it.
  const uint64_t available = GetFileObjectSize(dataFile);
  // The offset is compared first so that the subtraction cannot wrap. Only the n + 1 words that
  // the sectors need are demanded.
  if (available != UINT64_MAX && (dataOffset > available || available - dataOffset < uint64_t(n + 1) * 4)) {
    ReportEntry("InitializeSectorTable", KFILE_ERROR_FILE_INVALID, "sector table past the end of the archive");
    return false;
  }
  if (tableOwnership == 1) {
    table = new (std::nothrow) uint32_t[n + 2]();
    if (!table) return false;
    // Marks the table as owned right away: if a later step fails, a new attempt reuses this block,
    // and the destructor frees it.
    tableOwnership = 0;
  }
  // After a short read the words that were not filled are zero and not leftovers of an earlier
  // attempt.
  memset(table, 0, bytes);
  uint32_t got = bytes;
  // The last word may lie past the stored data of a small file without a
  // checksum table; the words that the sectors need must be there.
  bool ok = ReadRawUpTo(reinterpret_cast<uint8_t*>(table), 0, &got) && got >= (n + 1) * 4;
  if (!ok) {
    bool streamed = IsStreamed(source);
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - fail to read sector table of size:%u, streaming:%d",
           "InitializeSectorTable", bytes, streamed ? 1 : 0);
    if (!file->archive || !streamed) return false;
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    // The handler has to supply the table in its stored form, because unscrambling and validation
    // still follow.
    if (!h || !h->HandleInitSectorTableError(file, table, 0, bytes)) return false;
  }
  // The table has a key of its own, one below that of sector 0; sector i uses fileKey + i.
  if (file->entry.flags & KFILE_BLOCK_SCRAMBLE_MASK) UnscrambleBlock(table, bytes, fileKey - 1);
  return ValidateSectorTable();
}

// The first entry tells whether a checksum table exists, since the sectors start right after the
// offset table. With 3 sectors, 16 means no room for an extra word and thus no checksums, while 20
// means they lie between table[3] and table[4]. A false result means that the extra word is
// present but its value is unusable.
bool SectorReadHandler::ChecksumTableLocation(uint32_t* start, uint32_t* length, bool* present) {
  const uint32_t n = sectorCount;
  *present = false;
  *start = *length = 0;
  // Entry 0 is at least (n + 1) x 4 once the table is validated.
  if (table[0] < (n + 1) * 4 || table[0] - (n + 1) * 4 < 4) return true;
  *present = true;
  *start = table[n];
  if (table[n + 1] < table[n] || table[n + 1] > file->entry.compressedSize) return false;
  *length = table[n + 1] - table[n];
  return true;
}

// Checksums are optional. Without them, or when the error handler accepts a failure, the function
// returns true with transform unchanged, and the sectors are decoded without a check.
bool SectorReadHandler::InitializeChecksumTable() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  uint32_t start = 0, length = 0;
  bool present = false;
  const uint32_t expected = sectorCount * 4;
  if (!ChecksumTableLocation(&start, &length, &present)) {
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - fail to validate checksum %u %u",
           "InitializeChecksumTable", table[sectorCount + 1], table[sectorCount]);
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    return h && h->HandleReadChecksumError(file);
  }
  if (!present || length == 0) return true;
  if (length > expected) {
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - fail to validate checksum %u %u",
           "InitializeChecksumTable", length, expected);
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    if (!h || !h->HandleReadChecksumError(file)) return false;
    return true;  // the sectors are then not checked
  }
  delete[] checksums;
  checksums = new (std::nothrow) uint32_t[sectorCount]();
  if (!checksums) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(checksums);
  // The buffer holds 4 bytes per sector and the length was limited to that above, so the
  // compressed form fits. It is then expanded in place.
  if (!ReadRaw(bytes, start, length)) {
    delete[] checksums;
    checksums = nullptr;
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - fail to read checksum %u %u",
           "InitializeChecksumTable", start, length);
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    return h && h->HandleReadChecksumError(file);
  }
  uint32_t produced = expected;
  if (!System_KComp::Decompress(bytes, &produced, bytes, length) || produced != expected) {
    delete[] checksums;
    checksums = nullptr;
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - fail to decompress checksum %u",
           "InitializeChecksumTable", length);
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    return h && h->HandleReadChecksumError(file);
  }
  // Set last, so that checking starts only once the whole table has been read and expanded.
  transform = (file->entry.flags & KFILE_BLOCK_SCRAMBLE_MASK) ? Transform::CheckedScrambled : Transform::Checked;
  return true;
}

// Asks whether the table can be read from local data. With raw chunks, the digests that follow the
// compressed data must be local too, at 16 bytes per chunk: a table of 40 bytes with chunks of
// 16384 needs one digest, so 16 bytes.
bool SectorReadHandler::IsRangeLocalForTable(uint32_t tableBytes) {
  Kobrinth::File::StreamRecord* stream = source ? source->stream : nullptr;
  // Stream offsets are absolute: the archive's base comes first.
  const uint64_t at = archiveBase + dataOffset;
  if (!IsRangeLocal(stream, at, tableBytes)) return false;
  if (rawChunkSize == 0) return true;
  uint64_t digests = (uint64_t(tableBytes) + rawChunkSize - 1) / rawChunkSize * 16;
  return IsRangeLocal(stream, at + file->entry.compressedSize, digests);
}

bool SectorReadHandler::IsChecksumTableLocal(uint32_t start, uint32_t length) {
  Kobrinth::File::StreamRecord* stream = source ? source->stream : nullptr;
  const uint64_t at = archiveBase + dataOffset;
  if (!IsRangeLocal(stream, at + start, length)) return false;
  if (rawChunkSize == 0) return true;
  // Skips the digests of the chunks before the table: a start of 40000 with chunks of 16384 lies
  // in chunk 2, so its digest begins 32 bytes into the digest area.
  uint64_t position = at + file->entry.compressedSize + uint64_t(start / rawChunkSize) * 16;
  uint64_t digests = (uint64_t(length) + rawChunkSize - 1) / rawChunkSize * 16;
  return IsRangeLocal(stream, position, digests);
}

bool SectorReadHandler::Initialize(bool checkLocality) {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  if (IsInitialized()) return true;
  // A refused layout skips this test so that InitializeSectorTable reports the reason.
  if (checkLocality && !refused && !IsRangeLocalForTable((sectorCount + 2) * 4)) return false;
  if (!InitializeSectorTable()) return false;
  if (checkLocality) {
    uint32_t start = 0, length = 0;
    bool present = false;
    // The position of the checksums is known only now, after the offset table was loaded. Leaving
    // here keeps InitThunk in place, so a later call starts again from the beginning.
    if (ChecksumTableLocation(&start, &length, &present) && present && length && !IsChecksumTableLocal(start, length))
      return false;
  }
  if (!InitializeChecksumTable()) return false;
  // This switch marks the handler as initialized and must stay the last step; made earlier, it
  // would let reads through to tables that are not ready.
  file->readFunction = ReadThunk;
  return true;
}

// Success means exactly outputLength bytes; a shorter result is a failure even when the decoder
// itself succeeds. The stored bytes may overlap the output.
bool SectorReadHandler::Decode(uint8_t* output, uint32_t outputLength, uint8_t* stored, uint32_t storedLength) {
  if (decoder == Decoder::Decompress) {
    uint32_t produced = outputLength;
    return System_KComp::Decompress(output, &produced, stored, storedLength) && produced == outputLength;
  }
  // Equal lengths mean that the sector was not compressed. memmove is needed because the two
  // ranges can overlap.
  if (storedLength == outputLength) {
    if (output != stored) memmove(output, stored, storedLength);
    return true;
  }
  // The explode decoder writes as it reads: give it a copy of the input.
  std::vector<uint8_t> input(stored, stored + storedLength);
  uint32_t produced = outputLength;
  return System_KComp::Explode(output, &produced, input.data(), storedLength) && produced == outputLength;
}

// The order matters: the bytes are unscrambled first, and the checksum is taken over the
// unscrambled but still compressed bytes. Only whole 4-byte words are unscrambled, so of 1003
// bytes the last 3 are used as they are.
bool SectorReadHandler::RunTransform(uint8_t* stored, uint8_t* output, uint32_t storedLength, uint32_t outputLength,
                                     uint32_t sector) {
  if (transform == Transform::Scrambled || transform == Transform::CheckedScrambled)
    UnscrambleBlock(stored, storedLength & ~3u, fileKey + sector);
  if ((transform == Transform::Checked || transform == Transform::CheckedScrambled) && checksums &&
      checksums[sector] != 0) {
    uint32_t sum = static_cast<uint32_t>(adler32(0, stored, storedLength));
    // A table entry of 0 means that the sector has no checksum, so a computed sum of 0 is stored
    // and compared as 0xFFFFFFFF. Started from 0, the sum of a sector of zero bytes really is 0.
    if (sum == 0) sum = 0xFFFFFFFFu;
    if (sum != checksums[sector]) return false;
  }
  return Decode(output, outputLength, stored, storedLength);
}

bool SectorReadHandler::ProcessSectors(uint8_t* output, uint8_t* stored, uint32_t first, uint32_t last) {
  const FileEntry& e = file->entry;
  for (uint32_t i = first; i <= last; ++i) {
    uint32_t storedLength = table[i + 1] - table[i];
    uint32_t outputLength = SectorLength(i);
    if (!RunTransform(stored, output, storedLength, outputLength, i)) {
      Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
             "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d", "ProcessSectors", i, storedLength,
             outputLength, static_cast<long long>(e.position), static_cast<unsigned long long>(e.compressedSize),
             static_cast<unsigned long long>(e.fileSize), e.flags, e.deltaFlag);
      VxpPlainErrorHandler* h = GetErrorHandler(file);
      // If the handler accepts the error, the loop goes on. Both pointers still move past this
      // sector, so the following ones land in their places.
      if (!h || !h->HandleTransformError(i)) return false;
    }
    output += outputLength;
    stored += storedLength;
  }
  return true;
}

// Reads whole sectors with a single read. The offset must be the start of a sector, and the length
// must cover the last sector entirely; the size test below refuses a shorter buffer.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* output, uint64_t offset, uint32_t length) {
  if (length == 0) return true;
  const uint64_t first64 = offset / sectorSize;
  const uint64_t last64 = (offset + length - 1) / sectorSize;
  if (last64 >= sectorCount) return false;
  const uint32_t first = static_cast<uint32_t>(first64), last = static_cast<uint32_t>(last64);
  firstSector = first;
  lastSector = last;
  const uint32_t storedStart = table[first], storedEnd = table[last + 1];
  const uint64_t outputLength = uint64_t(last - first) * sectorSize + SectorLength(last);
  // The validated table guarantees both; a buffer is never written past its end.
  if (outputLength > length || storedEnd < storedStart || storedEnd - storedStart > outputLength) return false;
  const uint32_t storedLength = storedEnd - storedStart;
  // The stored bytes go to the end of the output buffer and are decoded forward from there. With
  // 8192 bytes of output and 5000 stored, they start at 3192. Since no sector is stored longer
  // than its output, a decoded sector never reaches the stored bytes of the next one.
  uint8_t* stored = output + (outputLength - storedLength);
  if (!ReadRaw(stored, storedStart, storedLength)) {
    const FileEntry& e = file->entry;
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive,
           "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d", "ReadAndDecompressData", first, last,
           storedStart, storedEnd, static_cast<long long>(e.position),
           static_cast<unsigned long long>(e.compressedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
           e.deltaFlag);
    return false;
  }
  return ProcessSectors(output, stored, first, last);
}

bool SectorReadHandler::ReadCached(uint32_t sector) {
  if (cacheIndex == int64_t(sector)) return true;
  if (sectorSize > kMaxCacheSize) {
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - sector of %u bytes is too large to cache",
           "ReadData", sectorSize);
    return false;
  }
  try {
    if (cache.size() != sectorSize) cache.assign(sectorSize, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Cleared before the buffer is overwritten, so a failed read cannot leave a half-filled cache
  // that still passes for the old sector.
  cacheIndex = -1;
  if (!ReadAndDecompressData(cache.data(), uint64_t(sector) * sectorSize, SectorLength(sector))) return false;
  cacheIndex = sector;
  return true;
}

bool SectorReadHandler::ReadSectors(uint8_t* buffer, uint64_t offset, uint32_t count) {
  const uint64_t size = file->entry.fileSize;
  if (count == 0) return true;
  // Ranges past the end are refused here, not shortened; shortening is the task of
  // ClampReadLength. Comparing count with size - offset avoids an overflowing sum.
  if (refused || sectorSize == 0 || offset > size || count > size - offset) return false;
  const uint64_t end = offset + count;
  // When the range begins on a sector and ends on one, or at the end of a file below 4 GiB, the
  // caller's buffer is filled directly. A larger file with a short last sector takes the steps
  // below, whose middle part covers the same range.
  const bool alignedEnd = end % sectorSize == 0 || (size < (1ull << 32) && end == size);
  if (offset % sectorSize == 0 && alignedEnd) return ReadAndDecompressData(buffer, offset, count);
  uint64_t position = offset;
  uint32_t remaining = count;
  // The leading part comes from the cache. For 5000 bytes at offset 5000 of a 10000-byte file with
  // sectors of 4096, this copies 3192 bytes from sector 1; the remaining 1808 are the whole last
  // sector and are read directly.
  if (position % sectorSize) {
    uint32_t k = static_cast<uint32_t>(position / sectorSize);
    if (!ReadCached(k)) return false;
    uint32_t inSector = static_cast<uint32_t>(position % sectorSize);
    uint32_t take = std::min(remaining, SectorLength(k) - inSector);
    memcpy(buffer, cache.data() + inSector, take);
    buffer += take;
    position += take;
    remaining -= take;
  }
  if (remaining) {
    uint64_t stop = position + remaining;
    // Whole sectors bypass the cache. With 9000 bytes left at position 4096, sectors of 4096 and
    // more file beyond, 8192 are read directly and the last 808 come from the cached sector 3.
    uint32_t middle = (stop == size || stop % sectorSize == 0) ? remaining : remaining - remaining % sectorSize;
    if (middle) {
      if (!ReadAndDecompressData(buffer, position, middle)) return false;
      buffer += middle;
      position += middle;
      remaining -= middle;
    }
  }
  if (remaining) {
    uint32_t k = static_cast<uint32_t>(position / sectorSize);
    if (!ReadCached(k)) return false;
    memcpy(buffer, cache.data(), remaining);
  }
  return true;
}

bool SectorReadHandler::ReadData(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (ReadSectors(buffer, offset, *count)) return true;
  // The handler gets the entire range again, not just the part that failed, and success from it
  // makes the read succeed.
  if (file->archive && !IsStreamed(source)) {
    VxpPlainErrorHandler* h = GetErrorHandler(file);
    if (h && h->HandleNonStreamableFileError(file, buffer, offset, *count)) return true;
    Report(KFILE_ERROR_INVALID_PARAMETER, Core::kSeverityArchive,
           "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData", static_cast<long long>(offset),
           static_cast<int>(*count));
  }
  return false;
}

// Runs for the first read, and again for later ones as long as initialization fails. Locality is
// not checked here, so the table reads go ahead even if the data is not local yet.
bool SectorReadHandler::InitializeAndRead(uint8_t* buffer, uint64_t offset, uint32_t* count) {
  if (Initialize(false) && ReadData(buffer, offset, count)) return true;
  Report(KFILE_ERROR_INVALID_PARAMETER, Core::kSeverityArchive, "%s - fail to repair offset %lld amount %d",
         "InitializeAndRead", static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool checkLocal) {
  const FileEntry& e = file->entry;
  uint32_t storedLength = static_cast<uint32_t>(std::min<uint64_t>(e.compressedSize, UINT32_MAX));
  if (*offset >= e.fileSize) {
    *offset = e.compressedSize;
    *length = 0;
    return true;
  }
  // The whole file maps to all of its stored bytes, so the tables are not needed.
  if (*offset == 0 && *length >= e.fileSize) {
    *length = storedLength;
    return true;
  }
  if (!Initialize(checkLocal)) {
    Report(KFILE_ERROR_INVALID_PARAMETER, Core::kSeverityArchive,
           "%s - fail to initialize sector table for read offset %lld amount %d", "GetPhysicalAddressSpan",
           static_cast<long long>(*offset), static_cast<int>(*length));
    return false;
  }
  // A single piece can only be decoded as a whole, so even a small range needs all of its stored
  // bytes.
  if (e.flags & KFILE_BLOCK_ONE_PIECE) {
    *offset = 0;
    *length = table[1];
    return true;
  }
  uint64_t startSector = *offset / sectorSize;
  uint64_t lastSector64 = std::min<uint64_t>((*offset + *length) / sectorSize, sectorCount - 1);
  uint32_t start = table[startSector];
  uint64_t spanOffset = dataOffset + start;
  // The span runs from the start of the first sector to the end of the last. With sectors of 4096
  // and a table of 20, 1020, 3020, 3520, a range of 100 bytes at 5000 lies in sector 1, giving
  // start 1020 and length 2000. The source then translates this span further.
  uint32_t spanLength = table[lastSector64 + 1] - start;
  if (!GetFilePhysicalSpan(source, &spanOffset, &spanLength, checkLocal ? 1 : 0)) return false;
  *offset = spanOffset;
  *length = spanLength;
  return true;
}

}  // namespace System_Vexpak
