#pragma once
// Chunk bitfields in shared memory: SharedLocalityFactory keeps the bits of
// a partial file in a named segment, so that every process of this user
// working on the same file sees the same bits at once.
//
// Segment: name = SharedMemory::MakeName(absolute path, byte count); the
// header region holds {i32 lock word (pid of the holder, 0 free, negative:
// invalid), i32 attach count, 64 x i32 pids of attached processes (0 free)}
// and the bit bytes follow it.  Segments are created 0600 and only a segment
// of our own user that nobody else may open is used (core/SharedMemory).
// A header that is not consistent (negative lock word, attach count or pid)
// is not trusted: the name is removed and a fresh segment made.  Slots of
// processes that died are reclaimed by the next attach, and a header lock
// held by a dead process is taken over.
//
// The header lock is a compare-and-swap spin lock on the lock word that
// yields between tries; it is held only for a few loads and stores.  The bit
// bytes are read and written without a lock (a bit is set only by the
// process that wrote the chunk).

#include <cstdint>

#include "core/SharedMemory.h"
#include "streaming/BitfieldFactory.h"

namespace Kobrinth::Storage {

inline constexpr int kSharedSlots = 64;

struct SharedBitfieldHeader {
  int32_t lock;
  int32_t attachCount;
  int32_t pids[kSharedSlots];
};
static_assert(sizeof(SharedBitfieldHeader) == Kobrinth::SharedMemory::kHeaderBytes);

// Scoped header lock of a segment.
class SharedBitfieldLock {
 public:
  explicit SharedBitfieldLock(Kobrinth::SharedMemory::Segment* segment);
  ~SharedBitfieldLock();
  SharedBitfieldLock(const SharedBitfieldLock&) = delete;
  SharedBitfieldLock& operator=(const SharedBitfieldLock&) = delete;
  // False when the segment turned out invalid (negative lock word).
  bool Held() const { return held_; }

 private:
  bool held_ = true;
  int32_t pid_;
  Kobrinth::SharedMemory::Segment* segment_;
};

// Opens (or creates) and attaches the segment of name (an absolute path)
// and byteCount bytes.  0: no segment; 1: this process is its only user
// (the caller's bits are to be copied in); 2: others use it, its bits win.
int ShareBitfield(const char* name, uint32_t byteCount, Kobrinth::SharedMemory::Segment** segment);
// Detaches: the process's slot is cleared with its last attachment, the
// name removed when no live process is left; the segment is closed.
void UnshareBitfield(Kobrinth::SharedMemory::Segment* segment);

class SharedLocalityFactory : public IBitfieldFactory {
 public:
  // Shared bits for path (made absolute); takes over initial, which is
  // copied in when this process is the segment's only user and then
  // destroyed.  When no segment can be had, initial itself is returned: the
  // file keeps private bits and nothing it had is lost.
  ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* initial) override;
};

// Raises the soft open-file limit to min(hard limit, 10240); true when set.
bool RaiseOpenFileLimit();
// Mode 1 keeps the factory in use; any other raises the open-file limit and
// installs a new SharedLocalityFactory.
void SelectBitfieldFactory(int mode);

}  // namespace Kobrinth::Storage
