#pragma once
// The public face of the streaming downloader: start streaming over a
// manifest, ask which bytes of a streamed file are local, tune the
// transport and storage settings, and stop again.  Requests live in
// StreamingRequests.h.
//
// InitializeStreaming and ShutdownStreaming are called from one thread and
// not concurrently with each other; streaming may be started again after it
// was shut down.  Neither changes the process's working directory: relative
// names are resolved explicitly (see InitializeStreaming).  Starting blocks
// while the manifest loads (files, HTTP with retries).  Failures come back
// as false with a report in the thread's error context.  The settings are
// meant to be changed before streaming starts or between uses.

#include <cstdint>

namespace Kobrinth::Streaming {
class IQueue;
}
namespace Kobrinth::File {
struct StreamRecord;
}

// Starts streaming over the manifest (a file path or an "http://" URL),
// with the partial files below dataDirectory.  Without a queue the default
// BasicQueue serves requests; copyPath (or null) names a local copy of the
// manifest that is written after a load and read when the load fails.
// True when streaming runs (also, at once, when it already ran).
//
// Relative names: when dataDirectory is an existing directory, a relative
// manifest or copy path lies in it; otherwise relative names (the data
// directory too, and the manifest's items when no data directory is given)
// lie in the manifest's folder; an "http://" manifest leaves them relative
// to the working directory.  An existing data directory is taken as it is
// named (against the working directory).
bool InitializeStreaming(const char* manifest, const char* dataDirectory, Kobrinth::Streaming::IQueue* queue,
                         const char* copyPath);
// Undoes InitializeStreaming: stops the queue (waking every waiter), writes
// the open streams' queued chunks, stops the storage thread, drops the
// manifest, pops the streaming layer and forgets the stream names.  Nothing
// when streaming does not run.
void ShutdownStreaming();

namespace Kobrinth::File {
// True when the path exists, of any type, beneath the streaming layer.
bool ExistsBelowStreaming(const char* path);
}  // namespace Kobrinth::File

namespace Kobrinth::Streaming {

bool IsStreamingInitialized();
// The manifest was read from the copy path because the manifest itself
// could not be loaded.
bool IsManifestFromCopy();
// Stops a running manifest download.
void CancelManifestDownload();

// --- queries -------------------------------------------------------------
// False when streaming does not run, the name is null or the manifest has
// no enabled file item for it; else true and the item's size.
bool GetManifestFileSize(const char* name, uint64_t* size);
// 1 when streaming does not run, -1 for a null name, 1 for size 0 or a
// file without storage record; else whether the backing store holds the
// range (0 without backing store).
int32_t IsRangeLocalByName(const char* name, uint64_t offset, uint64_t size);
// The size for a null name or while the storage does not run; else the
// local bytes of the range (0 without backing store).
uint64_t GetRangeLocalBytesByName(const char* name, uint64_t offset, uint64_t size);
// All ones without storage record; 0 without backing store; else the local
// bytes of the whole file or of the range.
uint64_t GetFileLocalBytes(Kobrinth::File::StreamRecord* file);
uint64_t GetRangeLocalBytes(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size);
// Adds the local and total bytes of every record with a backing store.
void GetStorageTotals(uint64_t* localBytes, uint64_t* totalBytes);
// Clears the range's chunks so that they are fetched again.
bool MarkRangeRemoteByName(const char* name, uint64_t offset, uint64_t size);

// --- settings ------------------------------------------------------------
// Refused (false) once the chunk buffer pool exists with smaller buffers.
bool SetChunkSize(uint32_t bytes);
uint32_t GetChunkSize();
void SetTransportCookie(const char* name, const char* value);
void SetTransportSynchronous(bool synchronous);
void SetTransportTimeout(int32_t ms);
// A transfer that brings no byte for this long is abandoned and asked again
// (of another server when the manifest lists one); default 4 s.
void SetTransportStallTimeout(int32_t ms);
// A range the servers fail to bring is asked again, with growing pauses,
// until this long passes without a byte of it arriving; default 30 s.
void SetTransportRetryWindow(int32_t ms);
void SetOffline();
void ClearOffline();
void SetFlushOnClose(bool on);
bool GetFlushOnClose();

}  // namespace Kobrinth::Streaming
