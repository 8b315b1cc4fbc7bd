/*
 * Keeps a file's contents in one heap block, so reads and writes are plain copies. Opening
 * attaches a state to the file object that points either to a buffer the caller passed in or to
 * one of its own; the other operations find the bytes through it until closing removes it. Writing
 * past the end and setting the size both reallocate through Resize.
 */
#include "archive/MemoryLayer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/FileObject.h"
#include "archive/IOStackManager.h"

namespace System_Vexpak {

using Kobrinth::Vexpak::MemoryBuffer;
using Kobrinth::Vexpak::MemoryLayerState;

namespace {

// A new block of m bytes with the first min(old, m) bytes; the rest zeroed.
bool Resize(MemoryBuffer* b, uint32_t m) {
  // calloc may return null for zero bytes, which would look like a failure.
  if (m == 0) {
    free(b->bytes);
    b->bytes = nullptr;
    b->size = 0;
    return true;
  }
  auto* bytes = static_cast<uint8_t*>(calloc(m, 1));
  // The old block is still untouched here, so a failed resize loses nothing.
  if (!bytes) return false;
  if (b->bytes) memcpy(bytes, b->bytes, b->size < m ? b->size : m);
  free(b->bytes);
  b->bytes = bytes;
  b->size = m;
  return true;
}

MemoryBuffer* BufferOf(IORequest* r) {
  MemoryLayerState* s = r->file ? r->file->memoryState : nullptr;
  return s ? s->buffer : nullptr;
}

bool MemoryOpen(IOLayer*, IORequest* r) {
  auto* s = new (std::nothrow) MemoryLayerState;
  if (!s) return false;
  if (r->buffer) {
    // The request's buffer is a MemoryBuffer here, not data. Its bytes must come from malloc or
    // calloc, because Resize frees them.
    s->buffer = reinterpret_cast<MemoryBuffer*>(r->buffer);
  } else {
    s->buffer = &s->own;
    s->owned = true;
    if (!Resize(&s->own, Kobrinth::Vexpak::kMemoryFileDefaultSize)) {
      delete s;
      return false;
    }
  }
  r->file->memoryState = s;
  return true;
}

bool MemoryClose(IOLayer*, IORequest* r) {
  MemoryLayerState* s = r->file->memoryState;
  if (!s) return false;
  // A caller's buffer outlives the file with its contents.
  if (s->owned) free(s->own.bytes);
  delete s;
  r->file->memoryState = nullptr;
  return true;
}

bool MemoryRead(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  // Reading exactly at the end succeeds with count 0; beyond it fails.
  if (!b || r->offset > b->size) return false;
  uint64_t left = b->size - r->offset;
  uint32_t n = r->count < left ? r->count : static_cast<uint32_t>(left);
  if (n) memcpy(r->buffer, b->bytes + r->offset, n);
  r->count = n;
  return true;
}

bool MemoryWrite(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b) return false;
  uint64_t end = r->offset + r->count;
  // The offset is tested too because a huge one could wrap the sum to a small value.
  if (r->offset > UINT32_MAX || end > UINT32_MAX) return false;
  // Writing 4 bytes at 20 into 16 grows the block to 24, with bytes 16 to 19 zero.
  if (end > b->size && !Resize(b, static_cast<uint32_t>(end))) return false;
  if (r->count) memcpy(b->bytes + r->offset, r->buffer, r->count);
  return true;
}

bool MemoryFlush(IOLayer*, IORequest* r) { return BufferOf(r) != nullptr; }

bool MemoryGetSize(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b) return false;
  r->offset = b->size;
  return true;
}

bool MemorySetSize(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b || r->offset > UINT32_MAX) return false;
  return Resize(b, static_cast<uint32_t>(r->offset));
}

}  // namespace

const IOLayer kMemoryLayer = Descriptor(IO_LAYER_MEMORY, {{IO_OP_OPEN, MemoryOpen},
                                                          {IO_OP_CLOSE, MemoryClose},
                                                          {IO_OP_READ, MemoryRead},
                                                          {IO_OP_WRITE, MemoryWrite},
                                                          {IO_OP_FLUSH, MemoryFlush},
                                                          {IO_OP_GET_SIZE, MemoryGetSize},
                                                          {IO_OP_SET_SIZE, MemorySetSize}});

}  // namespace System_Vexpak
