#pragma once
// Byte vector that grows only by exact reservation; value type without
// locking.  Reserve and Append throw std::bad_alloc when the heap is exhausted.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Kobrinth::Util {

class ByteVector {
 public:
  ByteVector() = default;
  ByteVector(const ByteVector&) = delete;
  ByteVector& operator=(const ByteVector&) = delete;
  ~ByteVector() { free(begin_); }

  // A capacity below n becomes exactly n; the contents are kept.
  void Reserve(size_t n) {
    if (Capacity() >= n) return;
    size_t used = Size();
    auto* block = static_cast<uint8_t*>(malloc(n));
    if (!block) throw std::bad_alloc();
    if (used) memcpy(block, begin_, used);
    free(begin_);
    begin_ = block;
    end_ = block + used;
    capacityEnd_ = block + n;
  }

  // Appends, reserving exactly what is missing.
  void Append(const void* bytes, size_t n) {
    if (n == 0) return;
    if (Capacity() - Size() < n) Reserve(Size() + n);
    memcpy(end_, bytes, n);
    end_ += n;
  }

  uint8_t* Data() { return begin_; }
  size_t Size() const { return static_cast<size_t>(end_ - begin_); }
  size_t Capacity() const { return static_cast<size_t>(capacityEnd_ - begin_); }

 private:
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* capacityEnd_ = nullptr;
};

}  // namespace Kobrinth::Util
