#pragma once
// The public file API: one function per file operation, plus composed
// functions (path-type tests, whole-file loading, exact reads, recursive
// removal, directory listing, disk-space reservation).
//
// Every call builds a request, takes a reference on the top of the global
// layer stack, dispatches it and drops the reference (also when an exception
// passes).  Calls block until the layers have finished (plain POSIX calls
// for files on disk).  Results are booleans, counts or pointers; the reason
// of a failure is the file error code of the calling thread, read with
// GetLastError (codes listed in core/FileLayer.h).  Null paths give false or
// 0 without touching the file system.  Output arguments are written only on
// success, except the counts of Read and ReadAt, which are 0 after a failure.
//
// Paths may use '/' or '\' and have no length limit; a path result that
// does not fit the caller's buffer fails with code 8 and is not cut.
//
// An open file (StreamRecord) must not be used by two threads at once.

#include <cstdint>

#include "core/ErrorContext.h"
#include "core/FileInfo.h"
#include "core/FileLayer.h"

namespace Kobrinth::File {

// Single operations.
bool IsSparseSupported(const char* root);
bool SetWorkingDirectory(const char* path);
bool Close(StreamRecord* file);
bool GetWorkingDirectory(char* buffer, uint32_t size);
bool ProcessDirFast(const char* path, void* context, DirectoryCallback callback, uint8_t noFollowLinks);
uint32_t GetPathType(const char* path);
uint32_t GetPathTypeOnStack(LayerRef* stack, const char* path);
bool Flush(StreamRecord* file);
bool FlushOnStack(LayerRef* stack, StreamRecord* file);
bool GetFileInfo(StreamRecord* file, FileInfo* out);
bool GetPathInfo(const char* path, FileInfo* out);
bool GetPathInfoOnStack(LayerRef* stack, const char* path, FileInfo* out);
// The layer's own record of the open file; on failure a shared constant
// record whose size is all ones (never null).
const FileInfo* GetInfo(StreamRecord* file);
uint64_t GetFreeSpace(const char* path);
bool GetPosition(StreamRecord* file, int64_t* out);
uint32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool IsLocked(const char* path);
bool GetAbsolutePath(const char* path, char* out, uint32_t size, uint8_t resolveLinks);
bool CreateDirectory(const char* path, uint8_t createParents, uint8_t fullPermissions);
bool Move(const char* from, const char* to);
bool CopyFile(const char* from, const char* to, uint8_t overwrite);
bool Open(const char* path, uint32_t mode, StreamRecord** out);
bool OpenOnStack(LayerRef* stack, const char* path, uint32_t mode, StreamRecord** out);
bool Read(StreamRecord* file, void* buffer, uint32_t* count);
bool ReadAt(StreamRecord* file, void* buffer, int64_t offset, uint32_t* count, uint32_t flags = 0);
bool ReadAtOnStack(LayerRef* stack, StreamRecord* file, void* buffer, int64_t offset, uint32_t* count,
                   uint32_t flags = 0);
bool RemoveDirectory(const char* path);
bool SetNoCache(StreamRecord* file, uint32_t mode);
bool SetEndOfFile(StreamRecord* file, int64_t offset, uint32_t origin);
bool SetAttributes(const char* path, uint32_t attributes);
bool SetFileTimes(StreamRecord* file, Kobrinth::Time::Timestamp time);
bool SetPosition(StreamRecord* file, int64_t offset, uint32_t origin);
bool SetSparse(StreamRecord* file, uint8_t sparse);
bool ZeroRange(StreamRecord* file, int64_t offset, int64_t length);
bool Delete(const char* path);
bool Write(StreamRecord* file, const void* buffer, uint32_t* count);
bool WriteAt(StreamRecord* file, const void* buffer, int64_t offset, uint32_t* count, uint32_t flags = 0);
bool WriteAtOnStack(LayerRef* stack, StreamRecord* file, const void* buffer, int64_t offset, uint32_t* count,
                    uint32_t flags = 0);

// Composed functions.
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);
bool IsRegularFileBelowStreaming(const char* path);
bool IsDirectoryBelowStreaming(const char* path);
bool ReadExact(StreamRecord* file, void* buffer, uint32_t count);
bool ReadAtExact(StreamRecord* file, void* buffer, int64_t offset, uint32_t count, uint32_t flags = 0);
bool MakeDirectory(const char* path, uint8_t createParents);
// Reads the whole open file (1 byte .. below 4 GiB) into a new block of the
// system allocator (free it with std::free) followed by one 0 byte.
bool LoadFile(StreamRecord* file, void** out, uint32_t* outSize = nullptr);
// Removes a directory and everything below it; with force, read-only files
// are made writable first.  False when anything could not be removed (the
// rest is still removed).
bool RemoveDirectoryTree(const char* path, uint8_t force);
// Lists a directory: every file first, then its subdirectories.
bool ForEachFile(const char* path, void* context, DirectoryCallback callback, uint8_t noFollowLinks);
bool IsDirectoryEmpty(const char* path);
// Reserves disk space for the file at path (mode bits 0x2000 fast, 0x4000
// by writing zeros); the outcome is also in params.status.
bool Preallocate(const char* path, uint32_t mode, PreallocateParams* params);
bool PreallocateFast(const char* path, uint32_t mode, PreallocateParams* params);
bool PreallocateSlow(const char* path, uint32_t mode, PreallocateParams* params);

// While set, an open for writing (0x0002 without 0x0004) takes an
// exclusive, non-blocking advisory lock.  Returns the previous value.
uint8_t SetLockingEnabled(uint8_t on);
uint8_t IsLockingEnabled();

}  // namespace Kobrinth::File
