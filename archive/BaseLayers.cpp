/*
 * Carries IO requests on the last step of their way: to a file on disk through the core file API,
 * or to the data handler of a file stored in an archive. Each layer is a constant table from
 * operation to function, and a request goes down a file's stack until one of them answers it. The
 * state lives in the request's FileObject. Open has to come first, because it sets the stream, or
 * the handlers and archive references, that the other operations need and that close gives back.
 * Data handlers and the delta reader are reached through two process-wide function pointers.
 */
#include "archive/BaseLayers.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/FileObject.h"
#include "archive/GlobalState.h"
#include "archive/IOHandler.h"
#include "archive/IOStackManager.h"
#include "core/File.h"

namespace System_Vexpak {

using Kobrinth::Vexpak::FileObject;

namespace {

// Both pointers are atomic so that they can be replaced while other threads open or read files.
// Each use loads the pointer once into a local and tests that copy, so it cannot turn null between
// the test and the call.
std::atomic<ArchiveHandlerFactory> g_factory{nullptr};
std::atomic<MetadataInitializer> g_metadataInitializer{nullptr};

// Set on requests whose file object is already filled in and attached. InitializeFileFromRequest
// then changes nothing, and a failed archive open must not release references it did not take.
constexpr uint32_t kFlagKeepFileObject = 0x10000;
// Looked for in the request's flags and in the archive's; either one makes the metadata layer read
// at open instead of at the first read.
constexpr uint32_t kReadMetadataAtOpen = 0x2000;

// ---------------------------------------------------------------- default layer

bool Refuse(IOLayer*, IORequest*) { return false; }
// Success without touching the request: offset and count go back as they arrived.
bool Accept(IOLayer*, IORequest*) { return true; }

// ---------------------------------------------------------------- base offset

bool BaseOffsetShift(IOLayer* level, IORequest* r) {
  if (!level->below) return false;
  // Read, write and set-size share this function because all three carry a position in the offset.
  // With a base offset of 512, a read at 100 reaches the layer below as 612. The request itself is
  // changed, not a copy.
  r->offset += r->file->baseOffset;
  return Forward(level, r);
}

// Works in the opposite order to BaseOffsetShift, since the size is known only after the layer
// below has answered. A file of 4096 bytes with base 512 reports 3584, and setting the size to
// 3584 asks for 4096 below.
bool BaseOffsetGetSize(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  r->offset -= r->file->baseOffset;
  return true;
}

// ---------------------------------------------------------------- file layer

bool FileOpen(IOLayer*, IORequest* r) {
  // When the request has both names, the second one is the path that gets opened.
  const char* path = r->secondName ? r->secondName : r->name;
  if (!path) return false;
  Kobrinth::File::StreamRecord* stream = nullptr;
  if (!Kobrinth::File::Open(path, r->flags, &stream) || !stream) return false;
  FileObject* f = r->file;
  f->stream = stream;
  Kobrinth::File::FileInfo info{};
  // A stream whose info cannot be had still counts as opened; the entry then keeps the sizes it
  // had. Nothing is compressed at this level, so both sizes are the same.
  if (Kobrinth::File::GetFileInfo(stream, &info)) {
    f->entry.compressedSize = info.size;
    f->entry.fileSize = info.size;
  }
  // The object gets its own copy of the path, and nameOwned tells FileClose to free it. If the
  // copy fails, the file stays open without a name.
  f->name = strdup(path);
  f->nameOwned = f->name != nullptr;
  f->position = 0;
  return true;
}

bool FileClose(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  // Only the copy made by FileOpen may be freed. A name set by InitializeFileFromRequest points
  // into the object's name area, which is not a block of its own.
  if (f->nameOwned) free(f->name);
  f->name = nullptr;
  f->nameOwned = false;
  bool ok = f->stream && Kobrinth::File::Close(f->stream);
  f->stream = nullptr;
  return ok;
}

bool FileRead(IOLayer*, IORequest* r) {
  // The file API takes signed 64-bit positions, so a larger offset would turn negative in the
  // cast. Write, set-size and set-position keep the same limit.
  if (!r->file->stream || r->offset > uint64_t(INT64_MAX)) return false;
  return Kobrinth::File::ReadAt(r->file->stream, r->buffer, static_cast<int64_t>(r->offset), &r->count, 0);
}

bool FileWrite(IOLayer*, IORequest* r) {
  if (!r->file->stream || r->offset > uint64_t(INT64_MAX)) return false;
  return Kobrinth::File::WriteAt(r->file->stream, r->buffer, static_cast<int64_t>(r->offset), &r->count, 0);
}

bool FileFlush(IOLayer*, IORequest* r) { return r->file->stream && Kobrinth::File::Flush(r->file->stream); }

bool FileGetSize(IOLayer*, IORequest* r) {
  const Kobrinth::File::FileInfo* info = r->file->stream ? Kobrinth::File::GetInfo(r->file->stream) : nullptr;
  // A missing stream, missing info or an all-ones size gives 0 with a true result, so the caller
  // cannot tell these cases from an empty file.
  r->offset = (info && info->size != UINT64_MAX) ? info->size : 0;
  return true;
}

bool FileSetSize(IOLayer*, IORequest* r) {
  if (!r->file->stream || r->offset > uint64_t(INT64_MAX)) return false;
  return Kobrinth::File::SetEndOfFile(r->file->stream, static_cast<int64_t>(r->offset), 0);
}

bool FileSetPosition(IOLayer*, IORequest* r) {
  if (!r->file->stream || r->offset > uint64_t(INT64_MAX)) return false;
  return Kobrinth::File::SetPosition(r->file->stream, static_cast<int64_t>(r->offset), 0);
}

bool FileReopen(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  if (!f->stream || !f->stream->path) return false;
  // Path and mode are reached through the stream record, so they have to be copied before Close
  // ends it.
  char* path = strdup(f->stream->path);
  if (!path) return false;
  uint32_t mode = f->stream->mode;
  Kobrinth::File::Close(f->stream);
  // Cleared so that a failed open does not leave the closed record's pointer in the file object.
  f->stream = nullptr;
  bool ok = Kobrinth::File::Open(path, mode, &f->stream);
  free(path);
  return ok;
}

// ---------------------------------------------------------------- archive layer

void ReleaseArchiveRefs(FileObject* f) {
  // Gives back what InitializeFileFromRequest took. The view has a reference of its own only when
  // its handle differs from the archive's. Both fields are cleared at the end, so a repeated call
  // releases nothing.
  if (f->viewHandle && f->archive && f->viewHandle != f->archive->handle) {
    if (Kobrinth::Vexpak::Archive* view = Kobrinth::Vexpak::GetArchivePtr(f->viewHandle, false))
      Kobrinth::Vexpak::ReleaseArchive(view);
  }
  if (f->archive) Kobrinth::Vexpak::ReleaseArchive(f->archive);
  f->archive = nullptr;
  f->viewHandle = 0;
}

bool ArchiveClose(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  bool result = true;
  if (f->dataHandler) {
    // Flushing needs the handler alive, so it comes before the destructor. A failed flush becomes
    // the result of the close, but the teardown goes on all the same.
    result = f->dataHandler->FlushData();
    f->dataHandler->~IOHandler();  // built in place in the file object's block
    f->dataHandler = nullptr;
  }
  if (f->errorHandler) {
    f->errorHandler->~VxpErrorHandler();
    f->errorHandler = nullptr;
  }
  // Comes last because the release may end the archive, and the handlers must be gone by then.
  ReleaseArchiveRefs(f);
  return result;
}

// vexpak_read
bool ArchiveRead(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  // An offset equal to the file size passes: in a file of 100 bytes, 100 is accepted and 101 is
  // reported.
  if (r->offset > uint64_t(INT64_MAX) || r->offset > f->entry.fileSize) {
    Kobrinth::Vexpak::Report(KFILE_ERROR_INVALID_PARAMETER, Kobrinth::Vexpak::Core::kSeverityArchive,
                             "%s - offset:%lld out of range (0, %llu)", "vexpak_read",
                             static_cast<long long>(r->offset), static_cast<unsigned long long>(f->entry.fileSize));
    return false;
  }
  if (!f->dataHandler || !f->readFunction) return false;
  f->position = r->offset;
  // The handler limits the length for this offset. If nothing is left, the read succeeds with zero
  // bytes and the read function is not called.
  r->count = f->dataHandler->ClampReadLength(r->count, f, r->offset);
  if (r->count == 0) return true;
  // A separate variable, so that a failing read function cannot disturb the limited length the
  // error handler is given below.
  uint32_t count = r->count;
  if (f->readFunction(f->dataHandler, r->buffer, f->position, &count)) {
    r->count = count;
    f->position += count;
    return true;
  }
  uint32_t failed = r->count;
  // The position moves only after a good read, so here it still marks the start of the failed
  // range. A report is made when there is no error handler or when its repair fails.
  if (!f->errorHandler || !f->errorHandler->HandleReadVXPFileError(f, r->buffer, f->position, &failed)) {
    Kobrinth::Vexpak::Report(KFILE_ERROR_INVALID_PARAMETER, Kobrinth::Vexpak::Core::kSeverityArchive,
                             "%s - fail to repair offset %lld amount %d", "vexpak_read",
                             static_cast<long long>(f->position), static_cast<int>(failed));
  }
  return false;  // a repaired range is read again by the caller's retry
}

bool ArchiveWrite(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  // Data goes to the file's current position; the request's offset is not looked at, so writes
  // follow one another. The position advances by the count the write function leaves, and stays
  // put after a failure.
  if (!f->dataHandler || !f->writeFunction) return false;
  uint32_t count = r->count;
  if (f->writeFunction(f->dataHandler, r->buffer, f->position, &count)) {
    r->count = count;
    f->position += count;
    return true;
  }
  // The error handler learns of the failure but cannot turn it into a success.
  if (f->errorHandler) f->errorHandler->HandleWriteFileError(f, r->buffer, f->position);
  return false;
}

bool ArchiveFlush(IOLayer*, IORequest* r) { return r->file->dataHandler && r->file->dataHandler->FlushData(); }

// Serves both the archive and the metadata layer. The size comes from the entry, so it is
// available without a handler and without IO.
bool EntryGetSize(IOLayer*, IORequest* r) {
  r->offset = r->file->entry.fileSize;
  return true;
}

bool ArchiveSetSize(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  uint64_t old = f->entry.fileSize;
  // Stored before ResizeTable runs, so the handler finds the new size in the entry. An equal or
  // smaller size leaves the table alone.
  f->entry.fileSize = r->offset;
  if (r->offset > old) return f->dataHandler && f->dataHandler->ResizeTable();
  return true;
}

bool ArchiveGetPhysicalSpan(IOLayer*, IORequest* r) {
  FileObject* f = r->file;
  // Offset and count are passed by address and so carry the question in and the answer out; the
  // flags count only as zero or not zero.
  return f->dataHandler && f->dataHandler->GetPhysicalAddressSpan(&r->offset, &r->count, r->flags != 0);
}

// ---------------------------------------------------------------- metadata layer

bool MetadataOpen(IOLayer*, IORequest* r) {
  // The file is attached first because the initializer works on the file object. Without the flag,
  // open ends early and MetadataRead calls the initializer later.
  if (!InitializeFileFromRequest(r)) return false;
  FileObject* f = r->file;
  bool atOnce = (r->flags & kReadMetadataAtOpen) || (f->archive && (f->archive->flags & kReadMetadataAtOpen));
  if (!atOnce) return true;
  MetadataInitializer init = g_metadataInitializer.load();
  return init && init(f);
}

bool MetadataRead(IOLayer* level, IORequest* r) {
  MetadataInitializer init = g_metadataInitializer.load();
  if (!init || !init(r->file)) return false;
  // The initializer has installed the real stack by now, so the top is fetched again and the same
  // request starts over from there.
  IOLayer* top = r->file->ioStack;
  if (!top || top == level) return false;  // never loop back into this layer
  return SendRequest(top, r);
}

}  // namespace

void SetArchiveHandlerFactory(ArchiveHandlerFactory factory) { g_factory.store(factory); }
void SetMetadataInitializer(MetadataInitializer initializer) { g_metadataInitializer.store(initializer); }

bool InitializeFileFromRequest(IORequest* r) {
  if (r->flags & kFlagKeepFileObject) return true;
  FileObject* f = r->file;
  // Without an entry source, the entry already in the object stays as it is.
  if (r->entrySource) memcpy(&f->entry, r->entrySource, sizeof f->entry);
  f->entryIndex = r->entryIndex;
  f->position = 0;
  if (f->nameArea && f->nameAreaSize) {
    f->name = f->nameArea;
    const char* n = r->name ? r->name : "";
    // Cut to leave room for the closing zero: an area of 8 bytes holds 7 characters.
    size_t length = strnlen(n, f->nameAreaSize - 1);
    memcpy(f->name, n, length);
    f->name[length] = 0;
  }
  // The view is resolved before the archive's reference is taken, so a handle that no longer
  // resolves fails the open with no archive reference to give back.
  if (f->archive && f->viewHandle && f->viewHandle != f->archive->handle) {
    if (!Kobrinth::Vexpak::GetArchivePtr(f->viewHandle, true)) return false;
  }
  if (f->archive) Kobrinth::Vexpak::AddArchiveSlotRef(f->archive);
  return true;
}

namespace ArchiveLayer {
bool Open(IOLayer*, IORequest* r) {
  ArchiveHandlerFactory factory = g_factory.load();
  // Tested before any reference is taken, so this exit has nothing to undo.
  if (!factory) {
    Kobrinth::Vexpak::Report(0, Kobrinth::Vexpak::Core::kSeverityArchive, "ArchiveLayer::Open - no data handler for %s",
                             r->name ? r->name : "");
    return false;
  }
  if (!InitializeFileFromRequest(r)) return false;
  if (factory(r)) return true;
  // The references were taken just above, so a failed factory has to give them back, unless the
  // request flag made the initialisation skip them.
  if (!(r->flags & kFlagKeepFileObject)) ReleaseArchiveRefs(r->file);
  return false;
}
}  // namespace ArchiveLayer

// A request that gets this far was answered by no layer above and fails. The physical span is the
// exception: the file layer does not list it, so for a plain file the range asked for comes back
// unchanged as the answer.
const IOLayer kDefaultLayer = Descriptor(0, {{IO_OP_OPEN, Refuse},
                                             {IO_OP_CLOSE, Refuse},
                                             {IO_OP_READ, Refuse},
                                             {IO_OP_WRITE, Refuse},
                                             {IO_OP_FLUSH, Refuse},
                                             {IO_OP_GET_SIZE, Refuse},
                                             {IO_OP_SET_SIZE, Refuse},
                                             {IO_OP_SET_POSITION, Refuse},
                                             {IO_OP_REOPEN, Refuse},
                                             {IO_OP_RELEASE_BUFFERS, Refuse},
                                             {IO_OP_GET_PHYSICAL_SPAN, Accept}});

const IOLayer kBaseOffsetLayer = Descriptor(IO_LAYER_NO_BASE_OFFSET, {{IO_OP_READ, BaseOffsetShift},
                                                                      {IO_OP_WRITE, BaseOffsetShift},
                                                                      {IO_OP_SET_SIZE, BaseOffsetShift},
                                                                      {IO_OP_GET_SIZE, BaseOffsetGetSize}});

const IOLayer kFileLayer = Descriptor(IO_LAYER_FILE, {{IO_OP_OPEN, FileOpen},
                                                      {IO_OP_CLOSE, FileClose},
                                                      {IO_OP_READ, FileRead},
                                                      {IO_OP_WRITE, FileWrite},
                                                      {IO_OP_FLUSH, FileFlush},
                                                      {IO_OP_GET_SIZE, FileGetSize},
                                                      {IO_OP_SET_SIZE, FileSetSize},
                                                      {IO_OP_SET_POSITION, FileSetPosition},
                                                      {IO_OP_REOPEN, FileReopen}});

const IOLayer kArchiveLayer = Descriptor(IO_LAYER_ARCHIVE, {{IO_OP_OPEN, ArchiveLayer::Open},
                                                            {IO_OP_CLOSE, ArchiveClose},
                                                            {IO_OP_READ, ArchiveRead},
                                                            {IO_OP_WRITE, ArchiveWrite},
                                                            {IO_OP_FLUSH, ArchiveFlush},
                                                            {IO_OP_GET_SIZE, EntryGetSize},
                                                            {IO_OP_SET_SIZE, ArchiveSetSize},
                                                            {IO_OP_GET_PHYSICAL_SPAN, ArchiveGetPhysicalSpan}});

// Holds the place of the real stack until the metadata is read. Asking for the size does not
// trigger that reading.
const IOLayer kMetadataLayer = Descriptor(
    IO_LAYER_METADATA, {{IO_OP_OPEN, MetadataOpen}, {IO_OP_READ, MetadataRead}, {IO_OP_GET_SIZE, EntryGetSize}});

// The MD5 block layer is a flag word that passes every request on.  The
// delta layer is DeltaLayer.cpp's, the checksum and write-verification
// layers are ChecksumLayer.cpp's, the align unit AlignUnit.cpp's.
const IOLayer kMD5BlockLayer = Descriptor(IO_LAYER_MD5_BLOCK, {});

}  // namespace System_Vexpak
