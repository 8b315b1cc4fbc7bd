#pragma once
// The 64-byte block framing MD5 and SHA-1 share: input gathered into whole
// blocks through the context's partial-block buffer, and the start of the
// closing pad. Internal to MD5.cpp and SHA1.cpp; nothing here blocks,
// allocates or fails.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kobrinth::DigestBlocks {

inline constexpr size_t kBlockSize = 64;

// Feeds length bytes at p behind the `used` bytes already waiting in buffer:
// the partial block is filled first, whole blocks then go to blocks(data,
// count) straight from the input, and the rest waits in buffer.
template <typename BlockFunction>
inline void Feed(uint8_t (&buffer)[kBlockSize], size_t used, const uint8_t* p, size_t length, BlockFunction&& blocks) {
    if (used != 0) {
        const size_t take = length < kBlockSize - used ? length : kBlockSize - used;
        std::memcpy(buffer + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used < kBlockSize) return;
        blocks(buffer, size_t{1});
    }
    if (length >= kBlockSize) {
        blocks(p, length / kBlockSize);
        p += length & ~(kBlockSize - 1);
        length &= kBlockSize - 1;
    }
    if (length != 0) std::memcpy(buffer, p, length);
}

// Starts the closing pad after `used` bytes of a partial block: 0x80, then
// zeros up to the 8 length bytes that end a block. Returns where the length
// goes in tail; the pad, length included, is that plus 8 bytes.
inline size_t StartPad(uint8_t (&tail)[72], size_t used) {
    const size_t pad = used < 56 ? 56 - used : 120 - used;
    std::memset(tail, 0, sizeof tail);
    tail[0] = 0x80;
    return pad;
}

}  // namespace Kobrinth::DigestBlocks
