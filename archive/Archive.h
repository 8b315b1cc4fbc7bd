#pragma once
// The archive object behind an HKARCHIVE: here the part that the handle
// table needs (serial number, priority, handle, open count, mutex).  The
// archive's tables, files and teardown build on it.

#include <atomic>
#include <cstdint>

#include "archive/CoreServices.h"

using HKARCHIVE = uint64_t;

namespace Kobrinth::Vexpak {

class Archive {
 public:
  // Takes the next serial number (a process-wide counter from 0x80000000).
  explicit Archive(uint32_t priority);
  virtual ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Runs on the thread that released the last reference, with its release
  // nesting counter raised; the default deletes the object.
  virtual void TearDown();

  int32_t serial;
  uint32_t priority;
  HKARCHIVE handle = 0;
  int32_t slotIndex = -1;
  std::atomic<int32_t> openCount{0};
  uint32_t flags = 0;  // open flags of the archive (0x10: open for writing)
  Core::Mutex mutex;  // the archive's own recursive mutex
};

}  // namespace Kobrinth::Vexpak
