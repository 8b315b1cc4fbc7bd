#pragma once
// The streaming file layer: one layer of the core file stack, pushed while
// streaming runs, that makes every file the loaded manifest lists look like
// an ordinary file of the manifest's size.  Opening such a file attaches
// the stream's storage record with its partial file; positioned reads
// return local chunks from the partial file and fetch missing ones from
// the manifest's servers; directory listings show manifest files that are
// not on disk yet.  Every other file and operation passes to the layer
// below.
//
// Flushing a streamed file writes its queued chunks and its bitfield (the
// partial file); flushing any other file passes below.  Writing to a
// streamed file is refused; deleting a streamed name does nothing and
// succeeds.
//
// One open record serves every open of one stream (a shared handle, used
// by one thread at a time like every open file).  The registry mutex is
// held while a partial file is opened.  Reads block on the disk and the
// network; failures come back as false with a report in the thread's
// error context.

#include <cstddef>
#include <cstdint>

#include "core/FileLayer.h"

namespace Kobrinth::Storage {
class StorageRecord;
}

namespace FileStack_Streaming {

// The layer's operation table (its identity on the stack).
const Kobrinth::File::OperationTable& GetOperationTable();

// Pushes the layer on the global stack (making sure the default stack
// exists first) and registers the table with the core.
void PushLayer();
// Pops the layer when it is on top, then runs the shut-down operation once
// on a temporary layer of the same table: every open streamed file is
// closed and the registry destroyed.
void PopLayer();

// Streaming runs, the path is not empty and the manifest has an enabled
// file item for its stream id.
bool IsStreamedFile(const char* path);

bool StreamingOpen(Kobrinth::File::LayerRef* cursor, Kobrinth::File::Request* request);

// Reads [offset, offset + amount) of the stream into buffer: local chunks
// from the partial file, missing ones through the record's remote source.
// The amount is cut to the data size first (and keeps the cut value).
// False at or past the data size and when a segment fails (bytes of earlier
// segments are then already in the buffer).
bool FetchData(Kobrinth::Storage::StorageRecord* record, uint64_t offset, uint64_t* amount, void* buffer);

// The stream id of an open file of this layer, 0 for any other file.
uint32_t StreamIdOfFile(Kobrinth::File::StreamRecord* file);

// Flushes the queued writes of every open streamed file (used before the
// storage thread stops).
void FlushOpenStreams();

// The number of open records (tests and diagnostics).
size_t OpenRecordCount();

}  // namespace FileStack_Streaming
