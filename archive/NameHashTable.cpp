/*
 * Maps 64-bit name digests to 16-byte values by linear probing over a power-of-two slot array,
 * where key 0 marks an empty slot. Find is the walk that Insert and Remove build on: it yields the
 * key's slot or the gap where that key would go. Rehash moves the slots to a new array, so a
 * pointer from Insert lasts only until the next change to the table.
 */
#include "archive/NameHashTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/CoreServices.h"

namespace Kobrinth::Util {

uint64_t NameHashTable::MakeKey(const char* name) {
  if (!name) name = "";
  uint32_t primary = 2, secondary = 1;
  Vexpak::Core::HashLittle2(name, strlen(name), &primary, &secondary);
  // Setting the low six bits keeps the key from being 0, the empty mark. With 8 slots such a key
  // starts at slot 7 and wraps to 0.
  return (uint64_t(secondary) << 32) | (primary | 0x3Fu);
}

bool NameHashTable::Find(uint64_t key, int32_t* index) const {
  if (capacity_ == 0) return false;
  uint32_t mask = static_cast<uint32_t>(capacity_) - 1;
  uint32_t i = static_cast<uint32_t>(key) & mask;
  // The table is never full (growth keeps a quarter free), so the walk ends.
  for (;;) {
    if (slots_[i].key == key) {
      if (index) *index = static_cast<int32_t>(i);
      return true;
    }
    if (slots_[i].key == 0) {
      if (index) *index = static_cast<int32_t>(i);
      return false;
    }
    i = (i + 1) & mask;
  }
}

void NameHashTable::Rehash(int32_t newCapacity) {
  auto* fresh = static_cast<Slot*>(calloc(static_cast<size_t>(newCapacity), sizeof(Slot)));
  if (!fresh) throw std::bad_alloc();
  Slot* old = slots_;
  int32_t oldCapacity = capacity_;
  slots_ = fresh;
  capacity_ = newCapacity;
  uint32_t mask = static_cast<uint32_t>(newCapacity) - 1;
  for (int32_t k = 0; k < oldCapacity; ++k) {
    if (old[k].key == 0) continue;
    uint32_t i = static_cast<uint32_t>(old[k].key) & mask;
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = old[k];
  }
  free(old);
}

NameHashTable::Value* NameHashTable::Insert(uint64_t key) {
  if (count_ >= (3 * capacity_) / 4) Rehash(std::max(8, 2 * capacity_));
  int32_t index = 0;
  if (!Find(key, &index)) {
    slots_[index].key = key;
    ++count_;
  }
  return &slots_[index].value;
}

bool NameHashTable::Remove(uint64_t key, Value* out) {
  int32_t index = 0;
  if (!Find(key, &index)) return false;
  if (out) *out = slots_[index].value;
  slots_[index].key = 0;
  --count_;
  // At 16 slots the limit is 6, so dropping to 5 keys shrinks to 8. Rehash reinserts the rest,
  // which closes the gap by itself.
  if (capacity_ > 8 && count_ < (3 * capacity_) / 8) {
    Rehash(std::max(8, capacity_ / 2));
    return true;
  }
  // Re-seat the rest of the cluster so that no key is cut off from its start.
  uint32_t mask = static_cast<uint32_t>(capacity_) - 1;
  for (uint32_t i = (static_cast<uint32_t>(index) + 1) & mask; slots_[i].key != 0; i = (i + 1) & mask) {
    int32_t target = 0;
    Slot moving = slots_[i];
    // Emptied first so that Find stops at the earliest gap, maybe this very slot, instead of at
    // the old copy.
    slots_[i].key = 0;
    Find(moving.key, &target);
    slots_[target] = moving;
  }
  return true;
}

void NameHashTable::Clear() {
  free(slots_);
  slots_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

}  // namespace Kobrinth::Util
