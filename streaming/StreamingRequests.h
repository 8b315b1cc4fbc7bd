#pragma once
// Requests of the streaming API: make a byte range of a streamed file local,
// waiting for it (RequestData) or with a completion callback
// (QueueRequest), and the calls that steer the current request queue.
//
// A file is named by an open file of the core file API; only files opened
// through the streaming file layer carry a storage record.  RequestData
// blocks its caller until the range is local, the download failed, or no
// byte of the range was stored for the stall time-out (a setting); every
// other call returns at once.  Failures come back as false.

#include <cstdint>

namespace Kobrinth::File {
struct StreamRecord;
}

namespace Kobrinth::Streaming {

class CompletionCallback;
class IQueue;
class Request;

// A caller-owned status record of RequestData; only `code` is written:
// 0 done; 1 not done (still pending, or given up); 2 failed or not served;
// 3 not handed to the storage although the file has a storage record.
struct RequestStatus {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  uint32_t code = 0;
};

inline constexpr uint32_t kDefaultStallTimeoutMs = 120000;  // two minutes without a stored byte

// The queue requests go to (none while streaming is not started).  Set by
// InitializeStreaming and ShutdownStreaming.
void SetCurrentQueue(IQueue* queue);
IQueue* GetCurrentQueue();

// How long RequestData waits while no byte of its range is stored before it
// gives up (milliseconds, at least 1).
void SetRequestStallTimeout(uint32_t ms);
uint32_t GetRequestStallTimeout();

// True when the range is done; false when it failed, was not served, was
// given up after the stall time-out, or there is no queue.  A file without
// storage record is entirely local: true with status 0.
bool RequestData(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size, RequestStatus* status,
                 uint32_t tag);
// True when the request was handed over (or needs nothing); false when
// there is no queue or it was not served.  A false result marks the
// completion failed.  For a range that needs nothing the completion usually
// runs before the call returns.
bool QueueRequest(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size, CompletionCallback* completion,
                  uint32_t tag);
// The request's state when its event is signalled within the time-out,
// else 0.  Blocks up to the time-out.
int32_t WaitRequest(Request* request, uint32_t timeoutMs);
// Marks the request given up (state 3) and signals it; a queued request is
// then dropped unserved.
void CancelRequest(Request* request);

// Pause, Resume or Drain of the current queue; nothing without one.
void PauseRequests();
void ResumeRequests();
void DrainRequests();

// The millisecond clock of the stall time-out (monotonic by default);
// tests install their own.  Null restores the default.
void SetRequestClock(uint64_t (*clock)());

}  // namespace Kobrinth::Streaming
