/*
 * Manages the life of file objects and the handles that own them, and turns file calls into
 * requests for the object's IO stack. An object starts with no references; opening sends the open
 * request first and only then wraps the object in a record that takes the first reference. Closing
 * a handle drops that reference, and the last drop sends the close request before the memory goes.
 * Requests carry results back in their own fields, so callers read them after SendRequest.
 */
#include "archive/FileHandle.h"

#include <new>

#include "archive/IOStackManager.h"

namespace Kobrinth::Vexpak {

using System_Vexpak::IORequest;

FileObject* AllocateFileObject() { return new (std::nothrow) FileObject{}; }

void AddFileRef(FileObject* file) {
  if (file) file->refCount.fetch_add(1);
}

int32_t ReleaseFile(FileObject* file) {
  if (!file) return 0;
  // fetch_sub returns the old count, so an old value of 1 gives 0 and this caller alone closes and
  // frees the object.
  int32_t left = file->refCount.fetch_sub(1) - 1;
  if (left > 0) return left;
  if (file->ioStack) {
    IORequest r;
    r.operation = System_Vexpak::IO_OP_CLOSE;
    r.file = file;
    System_Vexpak::SendRequest(file->ioStack, &r);
  }
  delete file;
  return 0;
}

HKFILE MakeFileRecord(FileObject* file) {
  auto* record = new (std::nothrow) HKFILERecord;
  if (!record) return nullptr;
  record->file = file;
  AddFileRef(file);
  return record;
}

void DiscardOpenedFile(FileObject* file) {
  // The count goes from 0 to 1 and back to 0, which sends an opened but unowned object through the
  // normal close path.
  AddFileRef(file);
  ReleaseFile(file);
}

HKFILE MakeOpenedFileRecord(FileObject* file) {
  HKFILE record = MakeFileRecord(file);
  // MakeFileRecord takes its reference only after the allocation succeeds, so on failure the count
  // is still 0, as DiscardOpenedFile expects.
  if (!record) DiscardOpenedFile(file);
  return record;
}

HKFILE OpenDiskFile(const char* path, uint32_t mode, uint32_t stackMask) {
  if (!path || !*path) return nullptr;
  FileObject* f = AllocateFileObject();
  if (!f) return nullptr;
  f->ioStack = System_Vexpak::IOStackManager::GetStack(stackMask);
  IORequest r;
  r.operation = System_Vexpak::IO_OP_OPEN;
  r.file = f;
  r.name = path;
  r.secondName = path;
  r.flags = mode;
  if (!System_Vexpak::SendRequest(f->ioStack, &r)) {
    // The open request failed, so the object is freed directly, without the close request that
    // ReleaseFile would send.
    delete f;
    return nullptr;
  }
  return MakeOpenedFileRecord(f);
}

HKFILE OpenArchiveFile(const char* path, uint32_t mode) {
  return OpenDiskFile(path, mode, System_Vexpak::IO_LAYER_FILE);
}

bool WriteFileAt(HKFILE file, const void* buffer, uint64_t offset, uint32_t count) {
  if (!file || !file->file || !file->file->ioStack) return false;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_WRITE;
  r.file = file->file;
  r.buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  r.offset = offset;
  r.count = count;
  return System_Vexpak::SendRequest(file->file->ioStack, &r) && r.count == count;
}

bool SendFileOperation(HKFILE file, uint32_t operation) {
  if (!file || !file->file || !file->file->ioStack) return false;
  IORequest r;
  r.operation = operation;
  r.file = file->file;
  return System_Vexpak::SendRequest(file->file->ioStack, &r);
}

const char* GetFileName(HKFILE file) { return (file && file->file && file->file->name) ? file->file->name : ""; }

Kobrinth::File::StreamRecord* GetFileStream(HKFILE file) { return (file && file->file) ? file->file->stream : nullptr; }

void SetFileBaseOffset(HKFILE file, uint64_t offset) {
  if (file && file->file) file->file->baseOffset = offset;
}

}  // namespace Kobrinth::Vexpak

bool KFileCloseFile(HKFILE file) {
  if (!file) return true;
  Kobrinth::Vexpak::ReleaseFile(file->file);
  // The record goes even when others still hold the file object, so every copy of this handle is
  // invalid afterwards.
  delete file;
  return true;
}

uint64_t KFileGetFileSize(HKFILE file) {
  if (!file || !file->file || !file->file->ioStack) return UINT64_MAX;
  System_Vexpak::IORequest r;
  r.operation = System_Vexpak::IO_OP_GET_SIZE;
  r.file = file->file;
  if (!System_Vexpak::SendRequest(file->file->ioStack, &r)) return UINT64_MAX;
  // The size comes back in the request's offset field.
  return r.offset;
}

bool KFileReadFileAt(HKFILE file, void* buffer, uint64_t offset, uint32_t count, uint32_t* bytesRead) {
  if (!file || !file->file || !file->file->ioStack) return false;
  System_Vexpak::IORequest r;
  r.operation = System_Vexpak::IO_OP_READ;
  r.file = file->file;
  r.buffer = static_cast<uint8_t*>(buffer);
  r.offset = offset;
  r.count = count;
  if (!System_Vexpak::SendRequest(file->file->ioStack, &r)) return false;
  // A successful read may deliver fewer bytes than asked for, and this count is the only sign of
  // it; on failure bytesRead is left untouched.
  if (bytesRead) *bytesRead = r.count;
  return true;
}
