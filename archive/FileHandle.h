#pragma once
// HKFILE: the open-file handle of the archive API, a heap record holding one
// counted reference to a file object; here the part the archive open needs:
// opening a file on disk through an IO stack, positioned reads and writes,
// the size query and the reference counting.
//
// Calls block while the IO stack does disk IO.  Failures are false (or all
// ones for the size); they set no last error of their own.

#include <cstdint>

#include "archive/FileObject.h"
#include "core/FileLayer.h"

struct HKFILERecord {
  Kobrinth::Vexpak::FileObject* file = nullptr;
};
using HKFILE = HKFILERecord*;

namespace Kobrinth::Vexpak {

// A zeroed file object (reference count 0, patch-chain flag 1).
FileObject* AllocateFileObject();
void AddFileRef(FileObject* file);
// Drops one reference; the last one sends a close request down the file's
// IO stack and frees the object.  Returns the new count.
int32_t ReleaseFile(FileObject* file);
// A new record holding a new reference to the file object.
HKFILE MakeFileRecord(FileObject* file);
// A file object whose stack was just opened, with no reference taken yet:
// DiscardOpenedFile closes its stack and frees it; MakeOpenedFileRecord
// hands it out in a new record, or discards it when no record can be made.
void DiscardOpenedFile(FileObject* file);
HKFILE MakeOpenedFileRecord(FileObject* file);

// Opens a file on disk with the core open mode through the IO stack of the
// mask (IO_LAYER_FILE and its additions); null on failure.
HKFILE OpenDiskFile(const char* path, uint32_t mode, uint32_t stackMask);
// The archive's own file: the base file layer only.
HKFILE OpenArchiveFile(const char* path, uint32_t mode);

// IO operation 20 at an explicit offset; true only when all count bytes were written.
bool WriteFileAt(HKFILE file, const void* buffer, uint64_t offset, uint32_t count);
// Sends a bare operation (flush 24, drop buffers 44, reopen 40).
bool SendFileOperation(HKFILE file, uint32_t operation);

const char* GetFileName(HKFILE file);
Kobrinth::File::StreamRecord* GetFileStream(HKFILE file);
void SetFileBaseOffset(HKFILE file, uint64_t offset);

}  // namespace Kobrinth::Vexpak

// Null-safe: releases the reference and frees the record; true.
bool KFileCloseFile(HKFILE file);
// The logical size through the IO stack, all ones on failure.
uint64_t KFileGetFileSize(HKFILE file);
// One read request at the offset; neither retries nor moves the position.
bool KFileReadFileAt(HKFILE file, void* buffer, uint64_t offset, uint32_t count, uint32_t* bytesRead);
