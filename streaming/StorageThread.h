#pragma once
// The "Streaming Storage Thread": the one writer of fetched chunks.  Fetch
// paths queue their chunks on the stream's storage record; the thread
// writes them in turns of a little more than 1 MiB, always starting again
// at the lowest stream id.  ProcessRequest and CompleteRequest are the two
// steps through which the request process threads serve a request.
//
// The storage mutex (recursive) guards the records map, every record's
// reference count and write queue; it is held for a whole write turn.
// Start and stop run under a start spin lock and block (stop until the
// thread has ended); the other calls block on the storage mutex, the disk
// or the network as they say.

#include <cstdint>
#include <map>
#include <vector>

#include "core/Mutex.h"
#include "streaming/StorageRecord.h"

namespace Kobrinth::Streaming {
class Request;
}

namespace Kobrinth::Storage {

inline constexpr int64_t kFlushTurnBytes = 0x100000;  // 1 MiB per turn
inline constexpr int64_t kFlushAllBytes = 0xa00000;   // 10 MiB per FlushAll step

// Read-ahead of the request path: the most bytes one fetch takes (adjacent
// missing chunks after the asked range, in whole MD5 blocks), bounded again
// by the free chunk buffers.  0 or anything below one chunk: only what is
// asked.  2 MiB at start.
void SetReadAheadBytes(uint64_t bytes);
uint64_t GetReadAheadBytes();

// Starts the thread once (later calls do nothing); true.
bool StartStorageThread();
// Stops the thread, drops the records map (records still held live on with
// their holders) and the saved partial-chunk progress.  Queued writes stay
// unwritten.
void StopStorageThread();

// Writes the record's queued writes that are ready (in queue order, passing
// over windows still being fetched) until more than limit bytes were written
// (at least one write per call); true when no ready write is left (the
// queue is empty or holds only windows on their way).  Completes the
// requests of the writes done.
bool FlushWrites(StorageRecord* record, int64_t limit);
// Whether the record holds a write the storage thread can do now.  Caller
// holds the storage mutex.
bool HasReadyWrite(StorageRecord* record);

// Fetches the next missing part of the request's range and queues its
// write: 0 nothing more to fetch, 1 more may follow (call again), 2 cannot
// be served (range past the file, no backing store, fetch failed or no
// chunk buffer free).  A request that already failed (state 5) gets 0: it
// is finished without fetching again what failed to be written.
int32_t ProcessRequest(StorageRecord* record, Kobrinth::Streaming::Request* request);

// Fetching ahead of a reader that goes through a file in order: after a
// request that began where the previous fetch of its record ended (see
// StorageRecord::NoteRequestStart), the next window of missing chunks that
// follows the latest fetch (at most the read-ahead, never further than one
// read-ahead past the request's end, and only while as many chunk buffers
// as it takes stay free for requests) is fetched and queued for writing.
// Here the fetch runs on the calling thread; the request queue runs it on a
// thread of its own through the three steps below, so that the reader's
// next request is served (it waits for the window's write) and the window
// after it starts while this one still arrives.  No chunk is fetched twice.
// A failed fetch ahead leaves nothing behind: the request for those chunks
// fetches them itself (here a request that waited for the window meanwhile
// is told that it failed).  True when a window was queued.
bool PrefetchAfter(StorageRecord* record, const Kobrinth::Streaming::Request* request, uint64_t offset, uint64_t size);
// The same in three steps, so that the fetch of a window runs while the next
// request is served and the next window is fetched:
//  - ReserveAhead (under the storage mutex, no network): the window as
//    PrefetchAfter chooses it, its chunk buffers taken and its write queued
//    as not ready, so that its chunks count as queued (a request for them
//    waits for this write) and the next window starts after it;
//  - FetchAhead (blocks on the network, no mutex held): fills the buffers;
//  - FinishAhead: the write becomes ready (the storage thread writes it; the
//    record of those chunks follows the data as for every write) or, when
//    the fetch failed or was not made, leaves the queue with nothing kept;
//    the requests that waited for it are handed back in `handBack` with the
//    reference and the pending part they held, to be served again (they
//    then fetch those chunks themselves).
struct AheadWindow {
  StorageRecord* record = nullptr;
  StorageRef hold;  // keeps the record while the window is fetched elsewhere
  ChunkRange run;
  BufferHandle handle = 0;  // the fetch's own reference on the buffers
  uint64_t ticket = 0;
  uint64_t previousStart = 0, previousEnd = 0;  // the record's marks before the window
};
bool ReserveAhead(StorageRecord* record, const Kobrinth::Streaming::Request* request, uint64_t offset, uint64_t size,
                  AheadWindow& window);
bool FetchAhead(AheadWindow& window);
void FinishAhead(AheadWindow& window, bool fetched, std::vector<Kobrinth::Streaming::Request*>& handBack);
// On at start; off: only what requests ask (with their read-ahead).
void SetPrefetchEnabled(bool enabled);
bool IsPrefetchEnabled();

// Finishes one pending part (failed sets state 5); at the last part the
// state becomes 1 when the whole range is local, and the event is
// signalled.  Drops one reference to the request.  Returns the parts left.
int32_t CompleteRequest(Kobrinth::Streaming::Request* request, bool failed);

// The thread's body.
int32_t StorageThreadMain(void* argument);

void StorageHold(int32_t* counter, bool release);
bool IsStorageHoldClear(const int32_t* counter);

bool IsStorageStarted();
bool IsStorageRecordRegistered(uint32_t id);

// Shared with the records: the storage mutex, the map (null while not
// started; use under the mutex), the wake-up of the thread, and whether new
// records may be made (started and no stop requested).
Kobrinth::Lock::Mutex& GetStorageMutex();
std::map<uint32_t, StorageRecord*>* GetStorageRecords();
void SignalStorageEvent();
bool IsStorageAcceptingRecords();

}  // namespace Kobrinth::Storage
