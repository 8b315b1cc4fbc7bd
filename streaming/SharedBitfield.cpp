/*
 * Lets several processes work on one set of chunk bits by attaching each to a named segment and
 * tracking the users in its header. Share opens the segment through ShareBitfield, seeds or adopts
 * its bits and wraps them in a ChunkBitfield, whose release hook leads back to UnshareBitfield.
 * The header counts attachments across processes, while a map in each process counts its own, so
 * that one pid slot serves them all. Header slots and the attach count are changed only under
 * SharedBitfieldLock.
 */
#include "streaming/SharedBitfield.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/File.h"

namespace Kobrinth::Storage {
namespace {

namespace Shm = Kobrinth::SharedMemory;

SharedBitfieldHeader* HeaderOf(Shm::Segment* segment) { return static_cast<SharedBitfieldHeader*>(segment->header); }

// Signal 0 only tests for existence. Only ESRCH proves the process gone; a refusal for lack of
// permission means it exists. The check for a positive pid matters because kill treats 0 and
// negative values as process groups.
bool ProcessGone(int32_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

int32_t Load(int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void Store(int32_t* word, int32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
// The expected value is passed by copy, so a failed swap does not report what it found; callers
// load the word again.
bool Swap(int32_t* word, int32_t expected, int32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// This process's attachments per segment name: its slot is cleared only
// when the last of them goes.
// A forked child starts with none of its own (the map it inherits is its
// parent's).
std::mutex g_attachMutex;
// Call with g_attachMutex held, and keep it while using the returned map.
std::map<std::string, int>& Attachments() {
  static std::map<std::string, int> attachments;
  static pid_t owner = 0;
  if (owner != ::getpid()) {
    attachments.clear();
    owner = ::getpid();
  }
  return attachments;
}

bool HeaderConsistent(SharedBitfieldHeader* h) {
  if (Load(&h->lock) < 0 || Load(&h->attachCount) < 0) return false;
  for (int32_t& pid : h->pids)
    if (Load(&pid) < 0) return false;
  return true;
}

void ReleaseShared(void* owner) { UnshareBitfield(static_cast<Shm::Segment*>(owner)); }

}  // namespace

// Not recursive: a word holding this process's own pid is waited on like that of any other live
// owner.
SharedBitfieldLock::SharedBitfieldLock(Shm::Segment* segment) : pid_(int32_t(::getpid())), segment_(segment) {
  int32_t* word = &HeaderOf(segment_)->lock;
  for (;;) {
    if (Swap(word, 0, pid_)) return;
    const int32_t owner = Load(word);
    // Swapping from the exact pid just read lets only one of several waiters take over a dead
    // holder's lock.
    if (owner > 0 && ProcessGone(owner) && Swap(word, owner, pid_)) return;
    // A negative word marks the segment invalid: never taken, never waited on.
    if (owner < 0) {
      held_ = false;
      return;
    }
    std::this_thread::yield();
  }
}

SharedBitfieldLock::~SharedBitfieldLock() {
  // Swapping from our own pid leaves the word alone if it has been changed meanwhile, for instance
  // marked invalid.
  if (held_) Swap(&HeaderOf(segment_)->lock, pid_, 0);
}

int ShareBitfield(const char* name, uint32_t byteCount, Shm::Segment** out) {
  if (out) *out = nullptr;
  if (!name || !out || byteCount == 0) return 0;
  // The leading slash is the portable form of a POSIX shared memory name; MakeName fills in the
  // rest after it.
  char segmentName[40] = {'/'};
  if (!Shm::MakeName(name, int32_t(byteCount), segmentName + 1, sizeof segmentName - 1)) return 0;
  Shm::Segment* segment = Shm::Open(segmentName, byteCount);
  if (!segment) return 0;
  if (!HeaderConsistent(HeaderOf(segment))) {
    // Not trusted: a fresh object under the name (those still attached to
    // the old one keep it to themselves).
    Shm::Remove(segmentName);
    Shm::Close(segment);
    segment = Shm::Open(segmentName, byteCount);
    if (!segment) return 0;
    if (!HeaderConsistent(HeaderOf(segment))) {
      Shm::Close(segment);
      return 0;
    }
  }
  const int32_t self = int32_t(::getpid());
  int result;
  {
    SharedBitfieldLock lock(segment);
    SharedBitfieldHeader* h = HeaderOf(segment);
    if (!lock.Held()) {
      // Closing while the lock object still exists works because a lock not held leaves the header
      // alone when destroyed.
      Shm::Close(segment);
      return 0;
    }
    bool present = false;
    int live = 0;
    int freeSlot = -1;
    for (int i = 0; i < kSharedSlots; ++i) {
      int32_t pid = Load(&h->pids[i]);
      // A dead process's slot counts as free in this same pass, so a full table of dead pids does
      // not block attaching.
      if (pid != 0 && pid != self && ProcessGone(pid)) {
        Store(&h->pids[i], 0);
        pid = 0;
      }
      if (pid == 0) {
        freeSlot = i;
      } else {
        ++live;
        if (pid == self) present = true;
      }
    }
    if (!present) {
      if (freeSlot < 0) {
        // 64 live processes already share it: this one keeps its own bits.
        result = 0;
      } else {
        Store(&h->pids[freeSlot], self);
        // Nobody alive is attached, so any count left is from processes that ended without
        // detaching.
        if (live == 0) Store(&h->attachCount, 0);
      }
    }
    if (present || freeSlot >= 0) {
      // On a fresh segment live and the count are 0, giving 1. A second attach by the same process
      // finds live 1 but count 1, giving 2, so its bits do not overwrite those already in use.
      const bool alone = present ? live == 1 : live == 0;
      result = alone && Load(&h->attachCount) == 0 ? 1 : 2;
      Store(&h->attachCount, Load(&h->attachCount) + 1);
    }
  }
  // The lock's scope has ended by now, since its destructor writes to the header that Close gives
  // up.
  if (result == 0) {
    Shm::Close(segment);
    return 0;
  }
  segment->size = byteCount;
  segment->name = segmentName;
  {
    std::lock_guard<std::mutex> guard(g_attachMutex);
    ++Attachments()[segment->name];
  }
  *out = segment;
  return result;
}

void UnshareBitfield(Shm::Segment* segment) {
  if (!segment) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(g_attachMutex);
    auto it = Attachments().find(segment->name);
    // Only the last attachment of this process may clear its slot; earlier ones just lower the
    // count.
    if (it != Attachments().end() && --it->second <= 0) {
      Attachments().erase(it);
      last = true;
    }
  }
  // An inconsistent header is left untouched and the segment merely closed.
  if (HeaderConsistent(HeaderOf(segment))) {
    bool empty = false;
    {
      SharedBitfieldLock lock(segment);
      SharedBitfieldHeader* h = HeaderOf(segment);
      if (!lock.Held()) {
        Shm::Close(segment);
        return;
      }
      const int32_t count = Load(&h->attachCount);
      Store(&h->attachCount, count > 0 ? count - 1 : 0);
      const int32_t self = int32_t(::getpid());
      empty = true;
      for (int32_t& slot : h->pids) {
        if (last && Load(&slot) == self) Store(&slot, 0);
        const int32_t pid = Load(&slot);
        // Slots of dead processes do not keep the name alive, but our own does while other
        // attachments here remain.
        if (pid != 0 && !ProcessGone(pid)) empty = false;
      }
      if (empty) {
        for (int32_t& slot : h->pids) Store(&slot, 0);
        Store(&h->attachCount, 0);
      }
    }
    // Must come before Close, as the name is stored in the segment object.
    if (empty) Shm::Remove(segment->name.c_str());
  }
  Shm::Close(segment);
}

ChunkBitfield* SharedLocalityFactory::Share(const char* path, uint64_t bitCount, ChunkBitfield* initial) {
  ChunkBitfield* result = nullptr;
  char absolute[1024];
  const uint64_t bytes = BitfieldBytes(bitCount);
  Shm::Segment* segment = nullptr;
  int share = 0;
  // The size check precedes the narrowing casts to 32 bits below.
  if (path && bitCount <= UINT32_MAX && Kobrinth::File::GetAbsolutePath(path, absolute, sizeof absolute, 0))
    share = ShareBitfield(absolute, uint32_t(bytes), &segment);
  if (share != 0) {
    auto* bits = static_cast<uint8_t*>(segment->data);
    if (share == 1) {
      // Alone: our bits (or none) replace whatever the segment held.
      std::memset(bits, 0, size_t(bytes));
      // The smaller size bounds the copy; any bits beyond it stay clear.
      if (initial && initial->bits) std::memcpy(bits, initial->bits, std::min<size_t>(initial->byteCount, bytes));
    }
    result = new (std::nothrow) ChunkBitfield;
    if (result) {
      result->bits = bits;
      result->bitCount = uint32_t(bitCount);
      result->byteCount = uint32_t(bytes);
      result->owner = segment;
      // Destroying the bitfield is meant to detach through this hook, with owner as its argument.
      result->release = &ReleaseShared;
    } else {
      // The attachment is undone and initial, only copied from so far, is returned intact.
      UnshareBitfield(segment);
    }
  }
  // Without a segment the file keeps its own bits, private to this process.
  if (!result) return initial;
  // Not before this point, as every failure path above still needs initial.
  Destroy(initial);
  return result;
}

bool RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  rlim_t wanted = 10240;
  // A hard limit of 4096 gives 4096, an unlimited one 10240.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void SelectBitfieldFactory(int mode) {
  if (mode == 1) return;
  // The result is ignored: the factory is installed even if the limit stays as it was.
  RaiseOpenFileLimit();
  auto* factory = new (std::nothrow) SharedLocalityFactory;
  // If the allocation fails, the factory in use stays.
  if (factory) SetBitfieldFactory(factory);
}

}  // namespace Kobrinth::Storage
