#pragma once
// Pieces placed one after another in a caller-provided, zeroed block.
// Value type without locking; nothing is allocated.

#include <cstdint>
#include <cstring>

namespace Kobrinth::Util {

class StringArena {
 public:
  StringArena(char* base, uint32_t capacity) : base_(base), capacity_(capacity), remaining_(capacity) {}

  // Copies the bytes after the pieces already placed and returns their
  // address; null when length + 1 is not below the room left.  One byte
  // stays after each piece (the zeroed block terminates it).
  char* Append(const void* bytes, uint32_t length) {
    if (static_cast<uint64_t>(length) + 1 >= remaining_) return nullptr;
    char* piece = base_ + (capacity_ - remaining_);
    memmove(piece, bytes, length);
    remaining_ -= length + 1;
    return piece;
  }

  uint32_t Remaining() const { return remaining_; }

 private:
  char* base_;
  uint32_t capacity_;
  uint32_t remaining_;
};

}  // namespace Kobrinth::Util
