#pragma once
// A resizable byte buffer that keeps up to N bytes in its own area and only
// larger contents on the heap. Not thread-safe; does not block.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kobrinth::Util {

template <uint32_t N = 1024>
struct InlineBuffer {
    uint32_t size = 0;           // bytes in use
    uint8_t* data = inlineArea;  // inlineArea or a heap block
    uint8_t inlineArea[N];

    InlineBuffer() = default;
    ~InlineBuffer() {
        if (data != inlineArea) std::free(data);
    }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    // Makes room for n bytes, keeping the first min(old size, n). Returns
    // false (buffer unchanged) when the heap has no block to give.
    bool Resize(uint32_t n) {
        const uint32_t keep = size < n ? size : n;
        if (n > N) {
            if (n != size || data == inlineArea) {
                auto* block = static_cast<uint8_t*>(std::malloc(n));
                if (!block) return false;
                std::memcpy(block, data, keep);
                if (data != inlineArea) std::free(data);
                data = block;
            }
        } else if (data != inlineArea) {
            std::memcpy(inlineArea, data, keep);
            std::free(data);
            data = inlineArea;
        }
        size = n;
        return true;
    }

    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    uint32_t Size() const { return size; }
};

}  // namespace Kobrinth::Util
