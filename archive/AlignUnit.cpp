/*
 * Serves a file's reads and writes through per-file unit buffers, passing whole-unit runs straight
 * to the layer below. AlignOpen builds the state and hangs it on the file object; the other
 * handlers fetch it from there and simply forward when it is null. GetUnit supplies a buffer for a
 * partly covered unit, evicting through WriteBack if needed. Two sizes steer everything: end
 * counts bytes still in buffers, while diskSize marks how far the layer below can be read.
 */
#include "archive/AlignUnit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/CoreServices.h"
#include "archive/FileObject.h"
#include "archive/IOStackManager.h"

namespace System_Vexpak {
namespace {

constexpr uint32_t kRangeError = 10;

IOAlignUnit* State(IORequest* r) { return static_cast<IOAlignUnit*>(r->file->alignState); }

// Works on a copy of the request, so the caller's operation, offset and count survive. The layer
// below reports the bytes it moved in the copy's count, which is handed back through done.
bool Below(IOLayer* level, IORequest* r, uint32_t operation, uint8_t* buffer, uint64_t offset, uint32_t count,
           uint32_t* done) {
  IORequest sub = *r;
  sub.operation = operation;
  sub.buffer = buffer;
  sub.offset = offset;
  sub.count = count;
  const bool ok = Forward(level, &sub);
  if (done) *done = sub.count;
  return ok;
}

// Reads or writes a long run below in requests of at most 2 GiB.
bool RunBelow(IOLayer* level, IORequest* r, uint32_t operation, uint8_t* buffer, uint64_t offset, uint64_t count) {
  // A request count has 32 bits, so a 5 GiB run goes down as pieces of 2, 2 and 1 GiB. A short
  // piece fails the whole run.
  constexpr uint64_t kPiece = uint64_t(1) << 31;
  for (uint64_t at = 0; at < count;) {
    const uint32_t n = uint32_t(std::min(kPiece, count - at));
    uint32_t done = 0;
    if (!Below(level, r, operation, buffer + at, offset + at, n, &done) || done != n) return false;
    at += n;
  }
  return true;
}

void RangeError() {
  Kobrinth::Vexpak::Core::SetFileApiError(kRangeError);
  Kobrinth::Vexpak::Core::ReportError(int32_t(kRangeError), "IOAlignUnit::Read - Range Error",
                                      Kobrinth::Vexpak::Core::kSeverityFileLevel);
}

// Rounds down to a unit boundary counted from start: with start 0 and 1 MiB units, 0x250000 gives
// 0x200000. The offset must not lie below start, or the unsigned subtraction wraps.
uint64_t UnitOf(const IOAlignUnit& s, uint64_t offset) { return s.start + (offset - s.start) / s.unit * s.unit; }

// Discards a slot without writing it and moves it to the end, where GetUnit evicts first. Its
// buffer pointer travels with it, so no two slots share memory. Later slots shift down by one,
// which is why callers loop from the highest index.
void Drop(IOAlignUnit& s, uint32_t i) {
  IOAlignUnit::Slot slot = s.slots[i];
  slot.offset = UINT64_MAX;
  slot.dirty = 0;
  for (uint32_t k = i; k + 1 < IOAlignUnit::kSlots; ++k) s.slots[k] = s.slots[k + 1];
  s.slots[IOAlignUnit::kSlots - 1] = slot;
}

bool AlignOpen(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  IORequest size = *r;
  size.operation = IO_OP_GET_SIZE;
  size.offset = 0;
  if (!Forward(level, &size)) return false;
  auto* s = new (std::nothrow) IOAlignUnit;
  if (!s) return false;
  // Nothing is buffered yet, so both sizes start at what the layer below reports.
  s->end = s->diskSize = size.offset;
  r->file->alignState = s;
  return true;
}

bool AlignClose(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  if (s) {
    // This must come before the delete, because the destructor frees the buffers without writing
    // them.
    const bool written = s->WriteBackAll(level, r);
    delete s;
    r->file->alignState = nullptr;
    if (!written) return false;
  }
  return Forward(level, r);
}

// Splits the range into a partial head, a run of whole units and a tail. With 1 MiB units, reading
// 0x200000 bytes at 0x180000 well before the end takes 0x80000 from a buffer, 0x100000 directly
// and 0x80000 from a buffer.
bool AlignRead(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  if (!s) return Forward(level, r);
  const uint64_t o = r->offset;
  // An offset equal to end is allowed and yields zero bytes; one beyond it is an error.
  if (o < s->start || o > s->end) {
    RangeError();
    return false;
  }
  uint64_t n = r->count;
  if (n == 0 || o == s->end) {
    r->count = 0;
    return true;
  }
  n = std::min<uint64_t>(n, s->end - o);
  uint64_t pos = o, done = 0;
  // Captures pos and done by reference, so each call uses their values at that moment.
  auto direct = [&](uint64_t count) {
    return s->WriteBackAll(level, r, pos, pos + count) && RunBelow(level, r, IO_OP_READ, r->buffer + done, pos, count);
  };
  // Head: the rest of a partly covered unit.
  if ((pos - s->start) % s->unit) {
    const uint64_t u = UnitOf(*s, pos);
    const uint64_t k = std::min<uint64_t>(u + s->unit - pos, n);
    const uint8_t* b = s->GetUnit(level, r, u, false);
    if (!b) return false;
    memcpy(r->buffer, b + (pos - u), size_t(k));
    pos += k;
    done += k;
  }
  uint64_t left = n - done;
  // A remainder that reaches the end of the data goes down as one request, even if its length is
  // no multiple of the unit.
  if (left && pos + left == s->end && s->exactTail) {
    if (!direct(left)) return false;
    left = 0;
  }
  const uint64_t whole = left / s->unit * s->unit;
  if (whole) {
    if (!direct(whole)) return false;
    pos += whole;
    done += whole;
    left -= whole;
  }
  if (left) {
    if (pos + left == s->end && s->exactTail) {
      if (!direct(left)) return false;
    } else {
      // The head and the whole run leave pos on a unit boundary, as GetUnit requires.
      const uint8_t* b = s->GetUnit(level, r, pos, false);
      if (!b) return false;
      memcpy(r->buffer + done, b, size_t(left));
    }
  }
  r->count = uint32_t(n);
  return true;
}

bool AlignWrite(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  if (!s) return Forward(level, r);
  const uint64_t o = r->offset, n = r->count;
  if (o < s->start) return false;
  uint64_t pos = o, done = 0;
  if (n && (pos - s->start) % s->unit) {
    const uint64_t u = UnitOf(*s, pos);
    const uint64_t k = std::min<uint64_t>(u + s->unit - pos, n);
    uint8_t* b = s->GetUnit(level, r, u, true);
    if (!b) return false;
    memcpy(b + (pos - u), r->buffer, size_t(k));
    pos += k;
    done += k;
    // WriteBack cuts a unit at end, so end must cover the new bytes before this slot is written.
    s->end = std::max(s->end, pos);
  }
  const uint64_t whole = (n - done) / s->unit * s->unit;
  if (whole) {
    // The cached copies of these units are stale once the run is below.
    for (uint32_t i = IOAlignUnit::kSlots; i-- > 0;)
      if (s->slots[i].offset != UINT64_MAX && s->slots[i].offset >= pos && s->slots[i].offset < pos + whole)
        Drop(*s, i);
    if (!RunBelow(level, r, IO_OP_WRITE, r->buffer + done, pos, whole)) return false;
    pos += whole;
    done += whole;
    s->end = std::max(s->end, pos);
    // Without this, GetUnit would take these units as absent below and hand out zeros.
    s->diskSize = std::max(s->diskSize, pos);
  }
  if (done < n) {
    // Loading the unit first keeps the bytes behind the new data when only its beginning is
    // overwritten.
    uint8_t* b = s->GetUnit(level, r, pos, true);
    if (!b) return false;
    memcpy(b, r->buffer + done, size_t(n - done));
    s->end = std::max(s->end, o + n);
  }
  r->count = uint32_t(n);
  return true;
}

bool AlignFlush(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  const bool written = !s || s->WriteBackAll(level, r);
  // The flush goes down even after a failed write-back; the result still reports that failure.
  const bool flushed = Forward(level, r);
  return written && flushed;
}

bool AlignGetSize(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  if (!s) return Forward(level, r);
  // The layer below may not yet know about buffered growth, so the answer comes from end.
  r->offset = s->end;
  return true;
}

bool AlignSetSize(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  if (!s) return Forward(level, r);
  const uint64_t size = r->offset;
  if (size < s->start) return false;
  if (s->raw && size < s->end) {
    // Uses the last kept byte, so a size of 0x200000 selects the unit at 0x100000, not the one
    // after it. The part of that unit past the new size is zeroed, so later growth does not bring
    // old bytes back.
    const uint64_t last = size > s->start ? UnitOf(*s, size - 1) : s->start;
    for (uint32_t i = IOAlignUnit::kSlots; i-- > 0;) {
      IOAlignUnit::Slot& slot = s->slots[i];
      if (slot.offset == UINT64_MAX) continue;
      if (slot.offset == last && size > slot.offset)
        memset(slot.buffer + (size - slot.offset), 0, size_t(slot.offset + s->unit - size));
      else if (slot.offset >= size)
        Drop(*s, i);
    }
  }
  s->end = size;
  // Growing leaves diskSize alone, so GetUnit fills the added range with zeros instead of reading
  // it.
  s->diskSize = std::min(s->diskSize, size);
  return Forward(level, r);
}

bool AlignReleaseBuffers(IOLayer* level, IORequest* r) {
  IOAlignUnit* s = State(r);
  // Dirty units are written back first: releasing buffers never loses data.
  if (s && s->raw) {
    if (!s->WriteBackAll(level, r)) return false;
    s->FreeBuffer();
  }
  return Forward(level, r);
}

}  // namespace

IOAlignUnit::~IOAlignUnit() { FreeBuffer(); }

void IOAlignUnit::FreeBuffer() {
  free(raw);
  raw = nullptr;
  // The slot pointers lead into the freed block, so they are cleared with it; the next GetUnit
  // allocates again.
  for (Slot& s : slots) s = Slot{};
}

// The returned pointer holds until a later call evicts the unit or the buffers are freed.
uint8_t* IOAlignUnit::GetUnit(IOLayer* level, IORequest* r, uint64_t u, bool dirty) {
  if (!raw) {
    raw = static_cast<uint8_t*>(calloc(1, size_t(kSlots) * unit + alignment - 1));
    if (!raw) return nullptr;
    // The spare alignment - 1 bytes leave room for rounding up: a block at 0x12345010 gets its
    // first unit at 0x12350000.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(raw) + alignment - 1) / alignment * alignment;
    for (uint32_t i = 0; i < kSlots; ++i) {
      slots[i] = Slot{};
      slots[i].buffer = reinterpret_cast<uint8_t*>(first) + size_t(i) * unit;
    }
  }
  uint32_t i = 0;
  while (i < kSlots && slots[i].offset != u) ++i;
  if (i == kSlots) {
    i = kSlots - 1;
    // A unit that cannot be written back is kept, and this call fails.
    if (!WriteBack(level, r, slots[i])) return nullptr;
    // Marked empty until loading succeeds, so a failed read leaves no slot that a later lookup
    // could match.
    slots[i].offset = UINT64_MAX;
    memset(slots[i].buffer, 0, unit);
    if (u < diskSize) {
      const uint32_t n = uint32_t(std::min<uint64_t>(unit, diskSize - u));
      uint32_t got = 0;
      if (!Below(level, r, IO_OP_READ, slots[i].buffer, u, n, &got)) return nullptr;
    }
    slots[i].offset = u;
  }
  Slot slot = slots[i];
  // Moves the unit to the front: a hit on C in A B C D gives C A B D. A dirty mark is added but
  // not cleared here, so reading a changed unit keeps it due for writing.
  for (uint32_t k = i; k > 0; --k) slots[k] = slots[k - 1];
  if (dirty) slot.dirty = 1;
  slots[0] = slot;
  return slot.buffer;
}

bool IOAlignUnit::WriteBack(IOLayer* level, IORequest* r, Slot& slot) {
  if (!slot.dirty || slot.offset == UINT64_MAX) return true;
  // With end at 0x280000, the unit at 0x200000 has 0x80000 bytes to write. A unit wholly past end
  // has none and counts as written.
  const uint64_t length = end > slot.offset ? std::min<uint64_t>(unit, end - slot.offset) : 0;
  const uint32_t count = exactTail ? uint32_t(length) : unit;
  uint32_t done = 0;
  const bool ok = count == 0 || (Below(level, r, IO_OP_WRITE, slot.buffer, slot.offset, count, &done) && done == count);
  if (ok) diskSize = std::max(diskSize, slot.offset + length);
  slot.dirty = ok ? 0 : 1;
  return ok;
}

bool IOAlignUnit::WriteBackAll(IOLayer* level, IORequest* r, uint64_t from, uint64_t to) {
  if (!raw) return true;
  // Sorting pointers leaves the slots in their order of use. Empty slots sort last, and a failed
  // write does not stop the remaining ones from being tried.
  Slot* order[kSlots];
  for (uint32_t i = 0; i < kSlots; ++i) order[i] = &slots[i];
  std::sort(order, order + kSlots, [](const Slot* a, const Slot* b) { return a->offset < b->offset; });
  bool ok = true;
  for (Slot* s : order)
    if (s->offset != UINT64_MAX && s->offset < to && s->offset + unit > from) ok = WriteBack(level, r, *s) && ok;
  return ok;
}

IOAlignUnit* GetAlignUnit(const Kobrinth::Vexpak::FileObject* file) {
  return file ? static_cast<IOAlignUnit*>(file->alignState) : nullptr;
}

const IOLayer kIOAlignUnitLayer = Descriptor(IO_LAYER_ALIGN, {{IO_OP_OPEN, AlignOpen},
                                                              {IO_OP_CLOSE, AlignClose},
                                                              {IO_OP_READ, AlignRead},
                                                              {IO_OP_WRITE, AlignWrite},
                                                              {IO_OP_FLUSH, AlignFlush},
                                                              {IO_OP_GET_SIZE, AlignGetSize},
                                                              {IO_OP_SET_SIZE, AlignSetSize},
                                                              {IO_OP_RELEASE_BUFFERS, AlignReleaseBuffers}});

}  // namespace System_Vexpak
