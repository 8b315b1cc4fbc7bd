#pragma once
// A request to make one byte range of a streamed file local, shared by the
// requester, the request queue and the storage through a reference count.
// The storage completes it part by part; its event is signalled whenever a
// waiter must look at its state.
//
// Reference counts and the pending-parts count are atomic; the state is
// written (atomically) before the event is signalled.  Nothing here blocks
// or fails.

#include <cstdint>

#include "core/Atomic.h"
#include "core/Event.h"
#include "streaming/StorageRecord.h"

namespace Kobrinth::Streaming {

enum RequestState : int32_t {
  kRequestNew = 0,
  kRequestDone = 1,       // the whole range is local
  kRequestNeedsData = 2,  // a download is needed
  kRequestGivenUp = 3,    // the waiter stopped waiting, or it was cancelled
  kRequestNotServed = 4,  // no storage, or the storage cannot serve the range
  kRequestFailed = 5,     // a part of the download failed
};

// Told once, when its last reference is dropped (on that thread).  The
// object disposes of itself in OnComplete when it wants to.
class CompletionCallback {
 public:
  virtual ~CompletionCallback() = default;
  virtual void OnComplete() = 0;
  void AddRef() { Kobrinth::Lock::AtomicIncrement(&refCount); }
  void Release() {
    if (Kobrinth::Lock::AtomicDecrement(&refCount) == 0) OnComplete();
  }

  uint8_t success = 1;
  int32_t refCount = 0;
};

// An object a queue hangs on a request; deleted with it.
class RequestAttachment {
 public:
  virtual ~RequestAttachment() = default;
};

class Request {
 public:
  // Reference count 1; state new, no pending parts, the storage reference
  // taken over as it is.
  Request(Kobrinth::Storage::StorageRef storage, uint64_t offset, uint64_t size);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A request for [offset, offset + size) of the file whose storage
  // reference is given: takes a reference of its own on the record of the
  // same stream id (never creating one; none while the storage is not
  // running), then computes the initial state.  Reference count 1; one
  // pending part when a download is needed.
  static Request* Create(const Kobrinth::Storage::StorageRef& file, uint64_t offset, uint64_t size);

  // No record: not served (4); a record without backing store: needs data
  // (2); otherwise done (1) when the backing store holds the whole range,
  // else needs data (2).  Stores and returns the state.
  int32_t ComputeInitialState();

  void AddRef() { Kobrinth::Lock::AtomicIncrement(&refCount); }
  // The last release destroys the request: its completion learns whether
  // the state is done (the last destroyed request of a shared completion
  // decides) and loses this request's reference.
  int32_t Release();
  void SetAttachment(RequestAttachment* attachment);
  // A completion already attached is marked failed and released; the new
  // one gains a reference.
  void SetCompletion(CompletionCallback* callback);
  int32_t GetState() const;
  void SetState(int32_t state);
  // Sets the state and signals the event.
  void SignalState(int32_t state);
  bool IsTimedOut() const;
  void SetTimedOut();

  Kobrinth::Storage::StorageRef storage;
  uint64_t offset;
  uint64_t size;
  Kobrinth::Lock::Event event;
  int32_t state = kRequestNew;
  uint8_t timedOut = 0;
  CompletionCallback* completion = nullptr;
  uint32_t tag = 0;
  RequestAttachment* attachment = nullptr;
  int32_t refCount = 1;
  int32_t pendingParts = 0;

 private:
  ~Request();
};

}  // namespace Kobrinth::Streaming
