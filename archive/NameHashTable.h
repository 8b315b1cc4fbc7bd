#pragma once
// Open-addressing table keyed by a 64-bit digest of a name, with 16-byte
// values.  Value type without locking: its owner serialises access.
// Insert throws std::bad_alloc when the heap is exhausted.

#include <cstdint>

namespace Kobrinth::Util {

class NameHashTable {
 public:
  struct Value {
    uint8_t bytes[16];
  };
  struct Slot {
    uint64_t key;  // 0: empty
    Value value;
  };

  NameHashTable() = default;
  NameHashTable(const NameHashTable&) = delete;
  NameHashTable& operator=(const NameHashTable&) = delete;
  ~NameHashTable() { Clear(); }

  // lookup3 hashlittle2 of the name's bytes started with 2 and 1: low word =
  // primary | 0x3F, high word = secondary.  Never 0.  Null hashes as "".
  static uint64_t MakeKey(const char* name);

  // The value of the key's slot, taking an empty slot for a new key (its
  // value is left as it was).  Grows first when count >= 3/4 of capacity.
  Value* Insert(uint64_t key);

  // Whether the key is present; *index is its slot or the empty slot that
  // ends its probe sequence (unset with capacity 0).
  bool Find(uint64_t key, int32_t* index) const;

  // Copies the value out and removes the key; shrinks when count falls below
  // 3/8 of capacity (never below 8 slots), else closes the gap in the cluster.
  bool Remove(uint64_t key, Value* out);

  void Clear();

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  const Slot* Slots() const { return slots_; }

 private:
  void Rehash(int32_t newCapacity);

  Slot* slots_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
};

}  // namespace Kobrinth::Util
