// The locking layer: serialises the operations of one open file with a
// recursive mutex kept in the file object.  Open and Close are not locked;
// GetPhysicalSpan is not locked.
#include <mutex>
#include <new>

#include "archive/FileObject.h"
#include "archive/IOStackManager.h"

namespace System_Vexpak {
namespace {

bool LockedOpen(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  r->file->lock = new (std::nothrow) Kobrinth::Lock::Mutex;
  return r->file->lock != nullptr;
}

bool LockedClose(IOLayer* level, IORequest* r) {
  bool ok = Forward(level, r);
  delete r->file->lock;
  r->file->lock = nullptr;
  return ok;
}

bool Locked(IOLayer* level, IORequest* r) {
  Kobrinth::Lock::Mutex* m = r->file->lock;
  if (!m) return Forward(level, r);
  std::lock_guard<Kobrinth::Lock::Mutex> guard(*m);  // also released by an exception
  return Forward(level, r);
}

}  // namespace

const IOLayer kLockingLayer = Descriptor(IO_LAYER_LOCKING, {{IO_OP_OPEN, LockedOpen},
                                                            {IO_OP_CLOSE, LockedClose},
                                                            {IO_OP_READ, Locked},
                                                            {IO_OP_WRITE, Locked},
                                                            {IO_OP_FLUSH, Locked},
                                                            {IO_OP_GET_SIZE, Locked},
                                                            {IO_OP_SET_SIZE, Locked},
                                                            {IO_OP_SET_POSITION, Locked},
                                                            {IO_OP_REOPEN, Locked},
                                                            {IO_OP_RELEASE_BUFFERS, Locked}});

}  // namespace System_Vexpak
