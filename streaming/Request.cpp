/*
 * Classifies a request against what the storage already holds and publishes later state changes to
 * its waiters. Create binds a new request to a storage record and derives its first state from it;
 * SignalState then stores each new state before setting the event, so a woken waiter reads the new
 * value. The last Release runs the destructor, where the final state becomes the completion's
 * result.
 */
#include "streaming/Request.h"

#include <atomic>
#include <utility>

namespace Kobrinth::Streaming {

Request::Request(Kobrinth::Storage::StorageRef ref, uint64_t off, uint64_t length)
    : storage(std::move(ref)), offset(off), size(length) {}

Request* Request::Create(const Kobrinth::Storage::StorageRef& file, uint64_t offset, uint64_t size) {
  Kobrinth::Storage::StorageRef own;
  // Id 0 skips the lookup and leaves the reference unassigned.
  if (file.GetId() != 0) own.Assign(file.GetId(), true);
  auto* request = new Request(std::move(own), offset, size);
  // The other initial states leave the count at 0.
  if (request->ComputeInitialState() == kRequestNeedsData) request->pendingParts = 1;
  return request;
}

int32_t Request::ComputeInitialState() {
  int32_t initial;
  Kobrinth::Storage::StorageRecord* record = storage.Get();
  if (!record) {
    initial = kRequestNotServed;
  } else if (!record->GetBackingStore()) {
    initial = kRequestNeedsData;
  } else {
    initial = record->IsRangeLocal(offset, size) ? kRequestDone : kRequestNeedsData;
  }
  SetState(initial);
  return initial;
}

Request::~Request() {
  if (completion) {
    completion->success = GetState() == kRequestDone ? 1 : 0;
    // The member is cleared first because Release may run OnComplete, which may destroy the
    // object; success is written before that for the same reason.
    CompletionCallback* last = std::exchange(completion, nullptr);
    last->Release();
  }
  delete attachment;
}

int32_t Request::Release() {
  const int32_t count = Kobrinth::Lock::AtomicDecrement(&refCount);
  if (count == 0) delete this;
  return count;
}

void Request::SetAttachment(RequestAttachment* value) {
  // Setting the same pointer again must not delete the object that stays attached.
  if (attachment != value) delete attachment;
  attachment = value;
}

void Request::SetCompletion(CompletionCallback* callback) {
  // Taking the new reference first keeps a callback alive when it is set again: its count goes 1,
  // 2, 1 and never reaches 0.
  if (callback) callback->AddRef();
  if (completion) {
    completion->success = 0;
    completion->Release();
  }
  completion = callback;
}

int32_t Request::GetState() const { return std::atomic_ref<int32_t>(const_cast<int32_t&>(state)).load(); }
void Request::SetState(int32_t value) { std::atomic_ref<int32_t>(state).store(value); }

void Request::SignalState(int32_t value) {
  SetState(value);
  Kobrinth::Lock::EventSet(&event);
}

bool Request::IsTimedOut() const { return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(timedOut)).load() != 0; }

void Request::SetTimedOut() { std::atomic_ref<uint8_t>(timedOut).store(1); }

}  // namespace Kobrinth::Streaming
