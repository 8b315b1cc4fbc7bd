#pragma once
// The archive library's process-wide state: 256 handle slots, the base path,
// the archive log file, the global options and the library mutex; handle
// claim, translation and release; the scoped ArchiveLock.
//
// Any thread may call any function.  Handle translation is lock-free; the
// setters take the library mutex.  Failures come back as false / null with the
// process-wide last error (KFileGetLastError) set and a report in the calling
// thread's error context; running out of slots sets the thread's file-API
// code instead.

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/Archive.h"
#include "archive/CoreServices.h"

namespace Kobrinth::Vexpak {

inline constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000u);
inline constexpr int32_t kSlotClosed = static_cast<int32_t>(0x80000000u);
inline constexpr uint32_t kHandleSlots = 256;
inline constexpr uint32_t kPathSize = 260;

struct HandleSlot {
  std::atomic<uint64_t> handle{0};
  std::atomic<Archive*> archive{nullptr};
  std::atomic<int32_t> refCount{0};
  std::atomic<int32_t> closeMarker{0};
};

using SignatureCallback = void (*)(const char* fileName, const char* report);

struct GlobalState {
  std::atomic<uint8_t> constructed{0};
  std::atomic<uint32_t> constructionTicket{0};
  HandleSlot slots[kHandleSlots];
  std::atomic<uint32_t> slotCursor{0};  // where the search starts; the compare-and-swap decides
  uint32_t defaultOpenFlags = 0;
  char basePath[kPathSize] = {};
  char archiveLogFile[kPathSize] = {};
  uint32_t signatureCheck = 0;
  SignatureCallback signatureCallback = nullptr;
  std::atomic<uint8_t> attributesDisabled{0};
  std::atomic<uint8_t> readRetryDisabled{0};
  std::atomic<uint8_t> repairDisabled{0};
  Core::Mutex* mutex = nullptr;
};

// The state record, built by the first caller (concurrent first callers wait
// in 1 ms sleeps for it).
GlobalState& GetGlobalState();

// The module's shutdown: drops the mutex and clears the constructed flag so
// that the next use builds the record again.  Does nothing when not built.
void ShutdownGlobalState();

// Takes a free slot for the archive, computes its handle and stores it in the
// slot and in the archive; false when all 256 slots are taken.
bool ClaimHandleSlot(GlobalState& state, Archive* archive, int32_t* slotIndex = nullptr);

// The archive of an open handle, or null (last error 6 and a report; handle 0
// fails silently).  With addReference the caller owns one reference that it
// gives back with ReleaseArchive.
Archive* GetArchivePtr(HKARCHIVE handle, bool addReference);

// Gives one slot reference back; the last one tears the archive down on this
// thread and frees the slot.  True unless the archive is null.
bool ReleaseArchive(Archive* archive);

// Adds one to the archive's open count and, with alsoSlot, to its slot's
// reference count; the second form adds to the slot only.
void AddArchiveRef(Archive* archive, bool alsoSlot);
void AddArchiveSlotRef(Archive* archive);

// While the open count is non-zero or the slot's count is above zero.
bool IsArchiveAlive(const Archive* archive);

// Marks the handle's slot closed (0x80000000); false when the handle is stale
// or already closed.
bool MarkHandleClosed(HKARCHIVE handle);

// The largest handle of an occupied slot below the given one (below all ones
// for 0), or 0.
HKARCHIVE GetPreviousArchiveHandle(HKARCHIVE handle);

// A relative name (backslashes read as slashes) under the base path, an
// absolute one as it is.  Takes the state's mutex briefly.
std::string DiskPath(const char* name);

// The folder that holds the application (ending with a separator), or "".
void ApplicationDirectoryForBasePath(char* buffer, uint32_t size);

// The calling thread's release nesting counter (raised during a teardown).
int32_t GetReleaseNesting();

// Scoped holder of one archive reference by handle; the locking form also
// holds the archive's mutex.
class ArchiveLock {
 public:
  explicit ArchiveLock(HKARCHIVE handle, bool lock = true);
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  void Reset(HKARCHIVE handle);
  Archive* Get() const { return archive_; }
  bool IsLocked() const { return locked_; }

 private:
  void Release();
  Archive* archive_ = nullptr;
  bool locked_ = false;
  bool lockingForm_;
};

}  // namespace Kobrinth::Vexpak

// Global setters and getters.
bool KFileSetAttributesEnabled(bool enabled);
bool KFileSetReadRetryEnabled(bool enabled);
void KFileSetRepairDisabled(bool disabled);
bool KFileSetDefaultOpenFlags(uint32_t flags);
bool KFileSetBasePath(const char* path);
bool KFileGetBasePath(char* buffer, uint32_t size);
bool KFileSetArchiveLogFile(const char* path);
void KFileSetSignatureCheck(uint32_t value);
uint32_t KFileGetSignatureCheck();
void KFileSetSignatureCallback(Kobrinth::Vexpak::SignatureCallback callback);
Kobrinth::Lock::Mutex* KFileGetLibraryMutex();
uint32_t* KFileGetDefaultOpenFlagsPointer();
