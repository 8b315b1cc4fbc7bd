/*
 * Keeps the library's one process-wide record and turns archive handles into counted pointers
 * through a table of slots. ClaimHandleSlot publishes an archive in a slot, GetArchivePtr finds it
 * again and can add a reference, and ReleaseArchive takes references away until the last one runs
 * the teardown and frees the slot. A slot's refCount decides its state: 0 is free, above 0 is in
 * use, and kSlotBusy, a large negative number, marks a claim or teardown under way. The setters at
 * the end change the same record under its mutex, while the slots rely on atomics.
 */
#include "archive/GlobalState.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "archive/Errors.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/Thread.h"

namespace Kobrinth::Vexpak {
namespace {

GlobalState g_state;

}  // namespace

std::string DiskPath(const char* name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (Kobrinth::File::GetRootLength(n.c_str()) > 0) return n;
  char joined[1024];
  GlobalState& state = GetGlobalState();
  // KFileSetBasePath rewrites basePath under this mutex, so the join must hold it while reading.
  std::lock_guard<Core::Mutex> guard(*state.mutex);
  Kobrinth::Path::Join(joined, sizeof joined, state.basePath, n.c_str());
  return joined;
}

// The folder that holds the application, ending with a separator; empty when
// it cannot be found.
void ApplicationDirectoryForBasePath(char* buffer, uint32_t size) {
  buffer[0] = 0;
  char path[4096];
  // readlink adds no terminator, so one byte is kept back for the zero stored below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  char* slash = strrchr(path, '/');
  if (!slash) return;
  slash[1] = 0;
  // A folder too long for the buffer leaves it empty, because a shortened path would name a
  // different folder.
  if (strlen(path) + 1 > size) return;
  memcpy(buffer, path, strlen(path) + 1);
}

namespace {

Kobrinth::ThreadLocalStorage::Key g_nestingKey;

void* MakeNesting(uintptr_t) { return new (std::nothrow) int32_t(0); }
void FreeNesting(void* value) { delete static_cast<int32_t*>(value); }

int32_t* Nesting() {
  return static_cast<int32_t*>(Kobrinth::ThreadLocalStorage::Get(&g_nestingKey, MakeNesting, 0, FreeNesting));
}

HandleSlot* SlotOf(const Archive* archive) {
  if (!archive || archive->slotIndex < 0 || archive->slotIndex >= static_cast<int32_t>(kHandleSlots)) return nullptr;
  return &GetGlobalState().slots[archive->slotIndex];
}

// Packs the priority into bits 48 to 63, the low 40 bits of the serial into bits 8 to 47 and the
// slot into bits 0 to 7: priority 1, serial 2, slot 3 gives 0x0001000000000203. Handles therefore
// sort by priority first, and a reused slot gets a different handle when the serial differs.
HKARCHIVE MakeHandle(uint32_t priority, int32_t serial, uint32_t slot) {
  if (priority > 0xFFFF) return 0;
  uint64_t serial40 = static_cast<uint64_t>(static_cast<int64_t>(serial)) & 0xFFFFFFFFFFull;
  return (uint64_t(priority) << 48) | (serial40 << 8) | slot;
}

// Tears the archive down on this thread and frees its slot.
void TearDown(HandleSlot& slot, Archive* archive) {
  // While the counter is raised, this thread can still look up and release the archive although
  // its slot is busy. It counts instead of flagging, so a teardown nested in another does not end
  // the outer one's access.
  int32_t* nesting = Nesting();
  if (nesting) ++*nesting;
  if (archive) archive->TearDown();
  if (nesting) --*nesting;
  slot.archive.store(nullptr);
  slot.closeMarker.store(0);
  slot.handle.store(0);
  // This store comes last because a count of 0 lets ClaimHandleSlot take the slot; the stores
  // above would otherwise wipe the new owner's values.
  slot.refCount.store(0);
}

}  // namespace

GlobalState& GetGlobalState() {
  GlobalState& s = g_state;
  if (s.constructed.load(std::memory_order_acquire)) return s;
  // Only the caller that draws ticket 0 builds the record. Nothing it calls before setting
  // constructed may call GetGlobalState, or it would wait for itself forever.
  if (s.constructionTicket.fetch_add(1) != 0) {
    while (!s.constructed.load(std::memory_order_acquire)) Kobrinth::Thread::Sleep(1);
    return s;
  }
  for (auto& slot : s.slots) {
    slot.handle.store(0);
    slot.archive.store(nullptr);
    slot.refCount.store(0);
    slot.closeMarker.store(0);
  }
  s.slotCursor = 0;
  s.defaultOpenFlags = 0;
  ApplicationDirectoryForBasePath(s.basePath, kPathSize);
  s.archiveLogFile[0] = 0;
  s.signatureCheck = 0;
  s.attributesDisabled.store(0);
  s.readRetryDisabled.store(0);
  s.repairDisabled.store(0);
  s.mutex = new Core::Mutex;
  // The release store pairs with the acquire loads above, so a thread that sees 1 also sees the
  // mutex and the other fields.
  s.constructed.store(1, std::memory_order_release);
  return s;
}

void ShutdownGlobalState() {
  GlobalState& s = g_state;
  if (!s.constructed.load()) return;
  delete s.mutex;
  s.mutex = nullptr;
  s.constructed.store(0);
  s.constructionTicket.store(0);
}

int32_t GetReleaseNesting() {
  int32_t* n = Nesting();
  return n ? *n : 0;
}

bool ClaimHandleSlot(GlobalState& state, Archive* archive, int32_t* slotIndex) {
  for (uint32_t attempt = 0; attempt < kHandleSlots; ++attempt) {
    uint32_t index = (state.slotCursor.fetch_add(1) + 1) & 0xFF;
    HandleSlot& slot = state.slots[index];
    int32_t expected = 0;
    // The exchange from 0 to kSlotBusy gives the slot to one thread; the plain load before it just
    // skips occupied slots cheaply.
    if (slot.refCount.load() != 0 || !slot.refCount.compare_exchange_strong(expected, kSlotBusy)) continue;
    slot.archive.store(archive);
    archive->slotIndex = static_cast<int32_t>(index);
    HKARCHIVE handle = MakeHandle(archive->priority, archive->serial, index);
    archive->handle = handle;
    slot.handle.store(handle);
    slot.closeMarker.store(0);
    slot.refCount.store(1);  // the handle's own reference
    if (slotIndex) *slotIndex = static_cast<int32_t>(index);
    return true;
  }
  return false;
}

Archive* GetArchivePtr(HKARCHIVE handle, bool addReference) {
  GlobalState& s = GetGlobalState();
  if (handle == 0) return nullptr;
  HandleSlot& slot = s.slots[handle & 0xFF];
  if (slot.handle.load() == handle) {
    if (!addReference) {
      if (Archive* a = slot.archive.load()) return a;
    } else {
      int32_t before = slot.refCount.fetch_add(1);
      if (before < -1) {
        // Being claimed or torn down: only the tearing-down thread gets through.
        if (GetReleaseNesting() > 0) {
          if (Archive* a = slot.archive.load()) return a;
        }
        // The added count is dropped with the slot's reset at the end of the
        // claim or teardown, which stores absolute values.
      } else if (slot.handle.load() != handle) {
        // The slot changed hands between the two checks: give the count back.
        Archive* present = slot.archive.load();
        // This count may have become the last one on the slot, so it goes back through
        // ReleaseArchive, which can run the teardown; the bare subtraction serves when there is no
        // archive or the release is refused.
        if (!present || !ReleaseArchive(present)) slot.refCount.fetch_sub(1);
      } else if (Archive* a = slot.archive.load()) {
        return a;
      }
    }
  }
  Fail(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
  return nullptr;
}

// Also returns false for a slot index outside the table, and when the slot is busy and this thread
// is not inside a teardown.
bool ReleaseArchive(Archive* archive) {
  HandleSlot* slot = SlotOf(archive);
  if (!slot) return false;
  for (;;) {
    int32_t v = slot->refCount.load();
    if (v >= 2) {
      if (slot->refCount.compare_exchange_weak(v, v - 1)) return true;
      continue;
    }
    // Balances a reference taken during the teardown on this thread; the count stays negative, so
    // the teardown is not started a second time.
    if (v < 0 && GetReleaseNesting() > 0) {
      slot->refCount.fetch_sub(1);
      return true;
    }
    if (v < 0) return false;  // not ours to release: someone else is tearing down
    // Swapping the last count for kSlotBusy in one step lets a single thread win the teardown, and
    // a reference added just before makes the swap fail and the loop look again.
    if (slot->refCount.compare_exchange_weak(v, kSlotBusy)) {
      TearDown(*slot, archive);
      return true;
    }
  }
}

void AddArchiveRef(Archive* archive, bool alsoSlot) {
  if (!archive) return;
  archive->openCount.fetch_add(1);
  if (alsoSlot) AddArchiveSlotRef(archive);
}

void AddArchiveSlotRef(Archive* archive) {
  if (HandleSlot* slot = SlotOf(archive)) slot->refCount.fetch_add(1);
}

bool IsArchiveAlive(const Archive* archive) {
  if (!archive) return false;
  if (archive->openCount.load() != 0) return true;
  HandleSlot* slot = SlotOf(archive);
  return slot && slot->refCount.load() > 0;
}

// Of several threads closing one handle, one gets true. The mark drops no reference, and
// GetArchivePtr does not look at it.
bool MarkHandleClosed(HKARCHIVE handle) {
  GlobalState& s = GetGlobalState();
  if (handle == 0) return false;
  HandleSlot& slot = s.slots[handle & 0xFF];
  for (;;) {
    if (slot.handle.load() != handle) return false;
    int32_t marker = slot.closeMarker.load();
    if (marker < 0) return false;
    if (slot.closeMarker.compare_exchange_weak(marker, kSlotClosed)) return true;
  }
}

// Feeding each result back in walks the archives from the highest handle down: with 5, 9 and 12
// open, 0 gives 12, then 9, 5 and finally 0.
HKARCHIVE GetPreviousArchiveHandle(HKARCHIVE handle) {
  GlobalState& s = GetGlobalState();
  HKARCHIVE best = 0;
  for (auto& slot : s.slots) {
    if (slot.refCount.load() <= 0) continue;
    HKARCHIVE h = slot.handle.load();
    if (h == 0) continue;
    if ((handle == 0 || h < handle) && h > best) best = h;
  }
  return best;
}

ArchiveLock::ArchiveLock(HKARCHIVE handle, bool lock) : lockingForm_(lock) {
  archive_ = GetArchivePtr(handle, true);
  if (lockingForm_) {
    if (archive_) archive_->mutex.lock();
    // Set even when the handle did not resolve, so callers must test Get() and not IsLocked().
    locked_ = true;
  }
}

ArchiveLock::~ArchiveLock() { Release(); }

void ArchiveLock::Release() {
  // The mutex is unlocked before the reference goes back, since that release may tear down the
  // archive that owns it.
  if (locked_ && archive_) archive_->mutex.unlock();
  locked_ = false;
  if (archive_) ReleaseArchive(archive_);
  archive_ = nullptr;
}

void ArchiveLock::Reset(HKARCHIVE handle) {
  // The old archive goes first, so two archive mutexes are never held together here. If this was
  // its last reference, resetting to the same handle finds nothing.
  Release();
  archive_ = GetArchivePtr(handle, true);
  if (lockingForm_) {
    if (archive_) archive_->mutex.lock();
    locked_ = true;
  }
}

}  // namespace Kobrinth::Vexpak

using Kobrinth::Vexpak::GetGlobalState;

namespace {
class LibraryLock {
 public:
  LibraryLock() : m_(GetGlobalState().mutex) { m_->lock(); }
  ~LibraryLock() { m_->unlock(); }

 private:
  Kobrinth::Lock::Mutex* m_;
};
}  // namespace

bool KFileSetAttributesEnabled(bool enabled) {
  LibraryLock lock;
  GetGlobalState().attributesDisabled.store(!enabled);
  return true;
}

bool KFileSetReadRetryEnabled(bool enabled) {
  LibraryLock lock;
  GetGlobalState().readRetryDisabled.store(!enabled);
  return true;
}

void KFileSetRepairDisabled(bool disabled) {
  LibraryLock lock;
  GetGlobalState().repairDisabled.store(disabled);
}

bool KFileSetDefaultOpenFlags(uint32_t flags) {
  LibraryLock lock;
  GetGlobalState().defaultOpenFlags = flags;
  return true;
}

bool KFileSetBasePath(const char* path) {
  auto& s = GetGlobalState();
  LibraryLock lock;
  if (!path || !*path) {
    Kobrinth::Vexpak::ApplicationDirectoryForBasePath(s.basePath, Kobrinth::Vexpak::kPathSize);
    return true;
  }
  size_t length = strlen(path);
  // The longest accepted path has 258 characters, which leaves room in the 260 bytes for an added
  // separator and the terminator.
  if (length + 1 >= 260) {
    Kobrinth::Vexpak::Fail(KFILE_ERROR_BAD_PATHNAME, "KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  memcpy(s.basePath, path, length + 1);
  Kobrinth::Path::AddTrailingSeparator(s.basePath, Kobrinth::Vexpak::kPathSize, 0);
  return true;
}

bool KFileGetBasePath(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return true;
  auto& s = GetGlobalState();
  LibraryLock lock;
  size_t length = strnlen(s.basePath, Kobrinth::Vexpak::kPathSize);
  // A short buffer gets a cut path and still true: "/opt/" with size 4 gives "/op".
  if (length >= size) length = size - 1;
  memcpy(buffer, s.basePath, length);
  buffer[length] = 0;
  return true;
}

bool KFileSetArchiveLogFile(const char* path) {
  auto& s = GetGlobalState();
  LibraryLock lock;
  if (!path) {
    memset(s.archiveLogFile, 0, sizeof s.archiveLogFile);
    return true;
  }
  size_t length = strlen(path);
  if (length >= 260) {
    Kobrinth::Vexpak::Fail(KFILE_ERROR_BAD_PATHNAME, "KFileSetArchiveLogFile - KFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  // Running up to and including length copies the terminator too.
  for (size_t i = 0; i <= length; ++i) s.archiveLogFile[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

void KFileSetSignatureCheck(uint32_t value) {
  LibraryLock lock;
  GetGlobalState().signatureCheck = value;
}

uint32_t KFileGetSignatureCheck() { return GetGlobalState().signatureCheck; }

void KFileSetSignatureCallback(Kobrinth::Vexpak::SignatureCallback callback) {
  LibraryLock lock;
  GetGlobalState().signatureCallback = callback;
}

// The pointer is valid until ShutdownGlobalState, which deletes the mutex.
Kobrinth::Lock::Mutex* KFileGetLibraryMutex() { return GetGlobalState().mutex; }
uint32_t* KFileGetDefaultOpenFlagsPointer() { return &GetGlobalState().defaultOpenFlags; }
