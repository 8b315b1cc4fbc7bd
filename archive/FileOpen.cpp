/*
 * Turns a name into an open file handle and serves the calls made on that handle. An open runs the
 * lookup, then either opens a disk path or builds a file object for the archive entry, picks its
 * IO layers, sends an open request through them and wraps the result in a handle. The archive
 * reference from the lookup is held until the open has finished, then given back on success and
 * failure alike. Later calls read fields of the file object directly or send another request down
 * the same stack.
 */
#include "archive/FileOpen.h"

#include <cstring>
#include <new>
#include <string>

#include "archive/ArchiveTables.h"
#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/Errors.h"
#include "archive/GlobalState.h"
#include "archive/HandlerChoice.h"
#include "archive/IOStackManager.h"
#include "core/File.h"
#include "core/String.h"

namespace Kobrinth::Vexpak {

using System_Vexpak::IORequest;

namespace {

// Rounds up to a multiple of 16: 33 becomes 48, and 48 stays 48.
constexpr size_t Align16(size_t n) { return (n + 15) & ~size_t(15); }
// Start of the layout behind the fixed part. The handler areas are 512 and 64 bytes, both
// multiples of 16, so the error area and the sector table keep the alignment set here; the table
// starts 576 bytes after this offset.
constexpr size_t kDataAreaOffset = Align16(sizeof(FileObject));
constexpr size_t kErrorAreaOffset = kDataAreaOffset + kDataHandlerAreaSize;
constexpr size_t kTableOffset = kErrorAreaOffset + kErrorHandlerAreaSize;

// Recognises the single-block layout by where nameArea points: 0 to 4096 bytes past the table
// start, in steps of 4. Objects without a name area fail the test, so the area getters return null
// for them.
bool HasAreas(const FileObject* f) {
  if (!f || !f->nameArea) return false;
  const char* base = reinterpret_cast<const char*>(f);
  return f->nameArea >= base + kTableOffset && f->nameArea <= base + kTableOffset + kMaxInlineTableEntries * 4 &&
         (f->nameArea - (base + kTableOffset)) % 4 == 0;
}

bool IsAllZero(const uint8_t* p) {
  if (!p) return true;
  for (int i = 0; i < 16; ++i)
    if (p[i]) return false;
  return true;
}

const uint8_t kZeroMD5[16] = {};

}  // namespace

FileObject* AllocateArchiveFileObject(uint64_t inlineTableEntries, uint32_t nameLength) {
  // Too long a table gets no inline space at all rather than a part of it: 1024 entries fit, 1025
  // become 0.
  if (inlineTableEntries > kMaxInlineTableEntries) inlineTableEntries = 0;
  size_t total = kTableOffset + size_t(inlineTableEntries) * 4 + size_t(nameLength) + 1;
  void* block = ::operator new(total, std::nothrow);
  if (!block) return nullptr;
  // Clears the areas, the table and the name bytes too, which the constructor below does not
  // reach.
  memset(block, 0, total);
  // Freed by ReleaseFile's delete, which matches this operator new.
  auto* f = new (block) FileObject{};
  // This pointer also records the table length, since GetInlineSectorTable derives the entry count
  // from its distance to the table start. Moving it would change that count.
  f->nameArea = static_cast<char*>(block) + kTableOffset + size_t(inlineTableEntries) * 4;
  f->nameAreaSize = nameLength + 1;
  return f;
}

void* GetDataHandlerArea(FileObject* f) { return HasAreas(f) ? reinterpret_cast<char*>(f) + kDataAreaOffset : nullptr; }
void* GetErrorHandlerArea(FileObject* f) {
  return HasAreas(f) ? reinterpret_cast<char*>(f) + kErrorAreaOffset : nullptr;
}

uint32_t* GetInlineSectorTable(FileObject* f, uint64_t* entries) {
  if (entries) *entries = 0;
  if (!HasAreas(f)) return nullptr;
  char* table = reinterpret_cast<char*>(f) + kTableOffset;
  // With 10 inline entries the name area lies 40 bytes past the table, and 40 / 4 gives 10 back.
  uint64_t n = static_cast<uint64_t>(f->nameArea - table) / 4;
  if (entries) *entries = n;
  return n ? reinterpret_cast<uint32_t*>(table) : nullptr;
}

// Assigning the object already held just raises and lowers its count. Releasing first could drop
// the last reference and destroy the object before it was counted again.
void FileRef::Assign(FileObject* file) {
  if (file) AddFileRef(file);
  FileObject* old = file_;
  file_ = file;
  if (old) ReleaseFile(old);
}

bool GetFileEntryInfo(HKARCHIVE archive, const char* name, const uint8_t* md5Filter, uint32_t openFlags,
                      HKARCHIVE* foundArchive, Archive** archiveRef, FileEntry* entry) {
  uint32_t index = UINT32_MAX;
  Archive* ref = nullptr;
  int kind = GetFileBlockEntry(archive, name, md5Filter, openFlags, foundArchive, &ref, &index, nullptr, -1);
  if (kind != kLookupArchive) {
    // Directory archives and deletion marks also come with a reference, which has to go back
    // although the call fails. foundArchive may still have been filled in.
    if (ref) ReleaseArchive(ref);
    if (archiveRef) *archiveRef = nullptr;
    return false;
  }
  if (entry) *entry = GetBlockEntry(ref, index);
  if (archiveRef)
    *archiveRef = ref;
  else
    ReleaseArchive(ref);
  return true;
}

bool OpenOnStack(FileObject* f, uint32_t mask, Archive* archive, HKARCHIVE viewHandle, const char* name,
                 const FileEntry& entry, uint32_t entryIndex, uint32_t openFlags) {
  // The stack, archive and view handle are stored before the request is sent, so the layers find
  // them on the file object while opening.
  f->ioStack = System_Vexpak::IOStackManager::GetStack(mask);
  f->archive = archive;
  f->viewHandle = viewHandle;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_OPEN;
  r.file = f;
  r.name = name;
  r.flags = openFlags;
  r.entrySource = &entry;
  r.entryIndex = static_cast<int32_t>(entryIndex);
  if (!f->ioStack || !System_Vexpak::SendRequest(f->ioStack, &r)) {
    delete f;  // nothing was opened
    return false;
  }
  return true;
}

HKFILE OpenFileFromArchive(Archive* archive, HKARCHIVE viewHandle, const char* name, const FileEntry& entry,
                           uint32_t entryIndex, uint32_t openFlags) {
  if (!archive) return nullptr;
  ArchiveDataInfo info;
  GetArchiveDataInfo(archive, &info);
  const char* n = name ? name : "";
  // The table shares the object's block, so its size must be known before the allocation.
  uint64_t inlineEntries =
      System_Vexpak::InlineSectorTableEntries(openFlags, entry.flags, entry.fileSize, info.sectorSize);
  // At most 1023 characters are counted, which with the terminator gives a name area of 1024
  // bytes.
  FileObject* f = AllocateArchiveFileObject(inlineEntries, static_cast<uint32_t>(strnlen(n, 1023)));
  if (!f) return nullptr;
  uint32_t mask = System_Vexpak::IO_LAYER_ARCHIVE;
  if (openFlags & 0x20) mask |= System_Vexpak::IO_LAYER_LOCKING;
  // The checksum layer has two triggers: a signed entry while the global check is on, unless it is
  // opened raw (0x400), or an in-place rewrite (0x200) in an archive with checksum bit 0x1 or 0x4
  // set.
  if (entry.signatureFlag && GetGlobalState().signatureCheck && !(openFlags & 0x400))
    mask |= System_Vexpak::IO_LAYER_CHECKSUM;
  if ((openFlags & 0x200) && (archive->checksumFlags & 0x5)) mask |= System_Vexpak::IO_LAYER_CHECKSUM;
  if (entry.flags & KFILE_BLOCK_METADATA_MASK) mask |= System_Vexpak::IO_LAYER_METADATA;
  InstallArchiveHandlerFactory();
  // On failure f is already freed and must not be touched. Once this succeeds, a later failure has
  // an open file to undo and goes through DiscardOpenedFile instead.
  if (!OpenOnStack(f, mask, archive, viewHandle, n, entry, entryIndex, openFlags)) return nullptr;
  // Metadata entries and archives without raw chunks get no MD5 block validation.
  if (!(entry.flags & KFILE_BLOCK_METADATA_MASK) && info.rawChunkSize > 0 &&
      !AttachErrorHandler(f, info.rawChunkSize, openFlags)) {
    DiscardOpenedFile(f);
    return nullptr;
  }
  return MakeOpenedFileRecord(f);
}

HKFILE OpenFileOnDisk(const char* path, uint32_t openFlags) {
  uint32_t mask = System_Vexpak::IO_LAYER_FILE;
  // Flag 0x40 adds these two layers here and a mode bit below; the two places have to stay in
  // step.
  if (openFlags & 0x40) mask |= System_Vexpak::IO_LAYER_ALIGN | System_Vexpak::IO_LAYER_EXTENSION;
  if (openFlags & 0x80) mask |= System_Vexpak::IO_LAYER_WRITE_VERIFY;
  if (openFlags & 0x20) mask |= System_Vexpak::IO_LAYER_LOCKING;
  // The write flag selects the base mode, then single bits are added. For example, openFlags
  // 0x8044 gives 0x207 | 0x40 | 0x8 = 0x24F.
  uint32_t mode = (openFlags & 0x4) ? 0x207 : 0x1005;
  if (openFlags & 0x40) mode |= 0x40;
  if (openFlags & 0x8000) mode |= 0x8;
  return OpenDiskFile(path, mode, mask);
}

// offset and length are both input and output and must not be null. They are written back only on
// success, so a failed call leaves the caller's values as they were.
bool GetFilePhysicalSpan(FileObject* file, uint64_t* offset, uint32_t* length, uint8_t checkLocal) {
  if (!file || !file->ioStack) return false;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_GET_PHYSICAL_SPAN;
  r.file = file;
  r.offset = *offset;
  r.count = *length;
  r.flags = checkLocal;
  if (!System_Vexpak::SendRequest(file->ioStack, &r)) return false;
  *offset = r.offset;
  *length = r.count;
  return true;
}

bool GetFilePhysicalSpan(HKFILE file, uint64_t* offset, uint32_t* length, uint8_t checkLocal) {
  return file && GetFilePhysicalSpan(file->file, offset, length, checkLocal);
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

int32_t KFileOpenFileEx(HKARCHIVE archive, const char* name, const uint8_t* md5Filter, uint32_t openFlags, HKFILE* out,
                        uint32_t*, int64_t expectedStoredSize) {
  if (out) *out = nullptr;
  HKARCHIVE found = 0;
  Archive* ref = nullptr;
  uint32_t index = UINT32_MAX;
  char path[kLookupPathSize] = {};
  // An all-zero filter is passed on as null, and a null name counts as not found without a lookup.
  int kind = name ? GetFileBlockEntry(archive, name, IsAllZero(md5Filter) ? nullptr : md5Filter, openFlags, &found,
                                      &ref, &index, path, expectedStoredSize)
                  : kLookupNotFound;
  uint32_t error = 0;
  int32_t result = 0;
  HKFILE handle = nullptr;
  if (kind == kLookupNotFound || kind == kLookupDeletionMark) {
    error = KFILE_ERROR_FILE_NOT_FOUND;
  } else if (kind == kLookupDirectoryArchive || kind == kLookupDisk) {
    // The lookup filled path for both kinds, so a file in a directory archive opens like any disk
    // file and also returns 2.
    handle = OpenFileOnDisk(path, openFlags);
    result = 2;
    if (!handle) error = KFILE_ERROR_FILE_IO_ERROR;
  } else {
    FileEntry entry = GetBlockEntry(ref, index);
    // An entry with none of the bits in 0x001FFF00 must have equal stored and logical sizes: 100
    // and 100 pass, 80 and 100 are rejected as invalid.
    bool valid =
        (entry.flags & KFILE_BLOCK_IN_USE) && ((entry.flags & 0x001FFF00) || entry.compressedSize == entry.fileSize);
    if (!valid) {
      error = KFILE_ERROR_FILE_INVALID;
    } else {
      handle = OpenFileFromArchive(ref, found, name, entry, index, openFlags);
      result = 1;
      if (!handle) error = KFILE_ERROR_FILE_IO_ERROR;
    }
  }
  // The release stands before the error test so that it runs even after a failed open. If it fails
  // itself, the open counts as failed and the new handle is closed below, but an earlier error
  // code is kept.
  if (ref && !ReleaseArchive(ref) && !error) error = KFILE_ERROR_FILE_IO_ERROR;
  if (error) {
    KFileSetLastError(error);
    // A null or empty name still sets the last error, but nothing is reported.
    if (name && *name) Report(error, Core::kSeverityArchive, "KFileOpenFileEx - %s", name);
    KFileCloseFile(handle);
    return 0;
  }
  // Without an out pointer the file is opened and closed again, so the result just tells whether
  // and where it could be opened.
  if (out)
    *out = handle;
  else
    KFileCloseFile(handle);
  return result;
}

int32_t KFileOpenFile(HKARCHIVE archive, const char* name, uint32_t openFlags, HKFILE* out) {
  return KFileOpenFileEx(archive, name, nullptr, openFlags, out, nullptr, -1);
}

namespace {
FileObject* Obj(HKFILE file) { return file ? file->file : nullptr; }
}  // namespace

uint64_t KFileGetFileSizeEx(HKFILE file) { return KFileGetFileSize(file); }

// For a file opened through a view this is the parent's handle; KFileGetFileViewArchive gives the
// view's.
HKARCHIVE KFileGetFileArchive(HKFILE file) {
  FileObject* f = Obj(file);
  return (f && f->archive) ? f->archive->handle : 0;
}

// The pointer leads into the file object, so it must not be used after the file is closed. Without
// a file it leads to 16 static zero bytes.
const uint8_t* KFileGetFileMD5Pointer(HKFILE file) {
  FileObject* f = Obj(file);
  return f ? f->entry.md5 : kZeroMD5;
}

bool KFileGetFileMD5(HKFILE file, uint8_t out[16]) {
  const uint8_t* md5 = KFileGetFileMD5Pointer(file);
  if (out) memcpy(out, md5, 16);
  return Obj(file) != nullptr && !IsAllZero(md5);
}

uint32_t KFileGetFileCRC(HKFILE file) {
  FileObject* f = Obj(file);
  return f ? f->entry.crc32 : 0;
}

bool KFileGetFileTime(HKFILE file, uint8_t out[16]) {
  FileObject* f = Obj(file);
  // The bytes copied are the entry's md5 field; the fileTime field is read by KFileGetFileTime64.
  // out must not be null.
  memcpy(out, f ? f->entry.md5 : kZeroMD5, 16);
  return !IsAllZero(out);
}

bool KFileGetFileTime64(HKFILE file, uint64_t* out) {
  FileObject* f = Obj(file);
  uint64_t t = f ? f->entry.fileTime : 0;
  if (out) *out = t;
  return t != 0;
}

uint32_t KFileGetCompressedSize(HKFILE file) {
  FileObject* f = Obj(file);
  // UINT32_MAX stands for no file, because 0 can be a real size.
  return f ? static_cast<uint32_t>(f->entry.compressedSize) : UINT32_MAX;
}

uint32_t KFileGetFileFlags(HKFILE file) {
  FileObject* f = Obj(file);
  return f ? f->entry.flags : 0;
}

bool KFileIsPatchFile(HKFILE file) {
  FileObject* f = Obj(file);
  return f && f->entry.deltaFlag;
}

int64_t KFileGetFilePointer(HKFILE file) {
  FileObject* f = Obj(file);
  return f ? static_cast<int64_t>(f->position) : -1;
}

void KFileSetFilePosition(HKFILE file, uint64_t position) {
  if (FileObject* f = Obj(file)) f->position = position;
}

uint32_t KFileSetFilePointer(HKFILE file, int64_t offset, uint32_t origin) {
  FileObject* f = Obj(file);
  if (!f) return UINT32_MAX;
  // Origin 1 counts from the current position and 2 from the end; other values count from the
  // start.
  int64_t base = 0;
  if (origin == 1) base = static_cast<int64_t>(f->position);
  if (origin == 2) base = static_cast<int64_t>(KFileGetFileSize(file));
  int64_t position = base + offset;
  // Positions before the start become 0: from 100, an offset of -150 lands on 0. There is no upper
  // limit, so the position may lie past the end.
  if (position < 0) position = 0;
  f->position = static_cast<uint64_t>(position);
  // The full position is stored but just its low 32 bits are returned; KFileGetFilePointer gives
  // the whole value.
  return static_cast<uint32_t>(position);
}

bool KFileSetFileSize(HKFILE file, uint64_t size) {
  FileObject* f = Obj(file);
  // No file counts as success, while a file without an IO stack fails.
  if (!f) return true;
  if (!f->ioStack) return false;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_SET_SIZE;
  r.file = f;
  // The new size travels in the request's offset field.
  r.offset = size;
  return System_Vexpak::SendRequest(f->ioStack, &r);
}

bool KFileFlushFile(HKFILE file) {
  FileObject* f = Obj(file);
  if (!f) return true;
  return SendFileOperation(file, System_Vexpak::IO_OP_FLUSH);
}

bool KFileGetFileViewArchive(HKFILE file, HKARCHIVE* out) {
  FileObject* f = Obj(file);
  // The view handle is preferred because the file's archive pointer names the parent when a view
  // was used.
  HKARCHIVE h = f ? (f->viewHandle ? f->viewHandle : (f->archive ? f->archive->handle : 0)) : 0;
  if (out) *out = h;
  return h != 0;
}

uint32_t KFileGetFileSectorSize(HKFILE file) {
  FileObject* f = Obj(file);
  return (f && f->archive) ? f->archive->params.sectorSize : 0;
}

bool KFileGetFileNameCopy(HKFILE file, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return false;
  FileObject* f = Obj(file);
  // Without a file or a name the buffer receives an empty string, and the call still returns true.
  Kobrinth::String::Copy(buffer, (f && f->name) ? f->name : "", static_cast<int32_t>(size));
  return true;
}

bool KFileReleaseFileBuffers(HKFILE file) {
  FileObject* f = Obj(file);
  if (!f || !f->ioStack) return false;
  return SendFileOperation(file, System_Vexpak::IO_OP_RELEASE_BUFFERS);
}

bool KFileCloseFileReleasingBuffers(HKFILE file) {
  FileObject* f = Obj(file);
  // Sent before the close, which ends the handle's use. Its result is ignored, so a failed request
  // does not keep the file open.
  if (f && f->ioStack) SendFileOperation(file, System_Vexpak::IO_OP_RELEASE_BUFFERS);
  return KFileCloseFile(file);
}

bool KFileFlushFileStream(HKFILE file) {
  FileObject* f = Obj(file);
  // Goes straight to the core stream and sends no flush request through the layers, unlike
  // KFileFlushFile.
  return f && f->stream && Kobrinth::File::Flush(f->stream);
}

bool KFileGetBadSectors(HKFILE file, std::vector<uint32_t>* out) {
  VxpPlainErrorHandler* h = GetErrorHandler(Obj(file));
  return h && h->GetBadSectors(out);
}

int32_t KFileOpenFileOnDisk(const char* name, HKFILE* out) {
  // Just the two disk-search bits are kept. Archives are not excluded, so a name missing on disk
  // can still open from an archive and return 1.
  uint32_t flags = GetGlobalState().defaultOpenFlags & 0x3;
  return KFileOpenFileEx(0, name, nullptr, flags, out, nullptr, -1);
}

bool KFileReopenFile(HKFILE file, HKFILE* out) {
  if (out) *out = nullptr;
  FileObject* f = Obj(file);
  if (!f || !f->name || !out) return false;
  std::string name = f->name;
  if (f->archive) {
    // A name opened through a view is relative to that view, so it is looked up there again and
    // not in the parent.
    HKARCHIVE h = f->viewHandle ? f->viewHandle : f->archive->handle;
    return KFileOpenFileEx(h, name.c_str(), nullptr, 0x10, out, nullptr, -1) != 0;
  }
  // 9 is 0x1 | 0x8: the name as a disk path, with no search in archives.
  return KFileOpenFileEx(0, name.c_str(), nullptr, 9, out, nullptr, -1) != 0;
}

bool SetFileSignature(const char* name, const uint8_t md5[16]) {
  HKARCHIVE found = 0;
  Archive* ref = nullptr;
  uint32_t index = UINT32_MAX;
  int kind = GetFileBlockEntry(0, name, nullptr, 0, &found, &ref, &index, nullptr, -1);
  if (kind != kLookupArchive) {
    if (ref) ReleaseArchive(ref);
    Report(0, Core::kSeverityArchive, "%s - GetFileBlockEntry returns %d", "SetFileSignature", kind);
    return false;
  }
  {
    // The signature and the entry's flag change together under the archive lock. The inner scope
    // ends the lock before the reference is given back. OpenFileFromArchive tests the flag, so it
    // affects files opened afterwards.
    ArchiveLock lock(found);
    ref->fileSignatures.Set(name, md5);
    SetSignatureFlag(ref, index, true);
  }
  ReleaseArchive(ref);
  return true;
}

bool KFileGetSignatureFlag(const char* name) {
  HKARCHIVE found = 0;
  Archive* ref = nullptr;
  uint32_t index = UINT32_MAX;
  int kind = GetFileBlockEntry(0, name, nullptr, 0, &found, &ref, &index, nullptr, -1);
  // The index is valid for this kind alone, so the kind is tested first.
  bool flag = kind == kLookupArchive && GetSignatureFlag(ref, index);
  if (ref) ReleaseArchive(ref);
  return flag;
}

void KFileClearFileSignatures() {
  for (auto& slot : GetGlobalState().slots) {
    HKARCHIVE h = slot.handle.load();
    if (!h) continue;
    ArchiveLock lock(h);
    Archive* a = lock.Get();
    // Views are skipped because their files are the parent's, and so are archives whose tables
    // fail to initialize.
    if (!a || a->parent || !InitializeTables(a)) continue;
    // Clears the entry flags that the open path tests; the MD5 values held in fileSignatures stay.
    for (uint32_t i = 0, n = BlockCount(a); i < n; ++i) SetSignatureFlag(a, i, false);
  }
}
