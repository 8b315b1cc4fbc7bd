#pragma once
// Plain heap byte buffer {size, data}; value type without locking.
// Resize throws std::bad_alloc when the heap is exhausted.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Kobrinth::Util {

class HeapBuffer {
 public:
  HeapBuffer() = default;
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  ~HeapBuffer() { free(data_); }

  // 0 frees the block; the same size changes nothing; otherwise a new block
  // of n bytes receives the first min(size, n) bytes.
  void Resize(uint32_t n) {
    if (n == 0) {
      free(data_);
      data_ = nullptr;
    } else if (n != size_) {
      auto* block = static_cast<uint8_t*>(malloc(n));
      if (!block) throw std::bad_alloc();
      if (data_) memcpy(block, data_, std::min(size_, n));
      free(data_);
      data_ = block;
    }
    size_ = n;
  }

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }

 private:
  uint32_t size_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace Kobrinth::Util
