#pragma once
// Plain memory helpers of the core: the system allocator and byte moves.
// None of them blocks; none reports errors beyond its result.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kobrinth::Memory {

// The system allocator's block (null when it has none to give).
inline void* Alloc(size_t size) { return std::malloc(size); }

// Frees a block of Alloc; a null pointer is ignored.
inline void Free(void* pointer) { std::free(pointer); }

// Copies n bytes; the ranges may overlap (memmove is a plain copy when they
// do not). Returns dst.
inline void* Move(void* dst, const void* src, size_t n) {
    if (n == 0 || dst == src) return dst;
    return std::memmove(dst, src, n);
}

// Sets size bytes to value (note: size before value). Returns dst.
inline void* Fill(void* dst, size_t size, int value) {
    if (size != 0) std::memset(dst, value, size);
    return dst;
}

}  // namespace Kobrinth::Memory
