#pragma once
// A copy of a zero-terminated string that keeps texts of up to 299
// characters in its own 300-byte area and longer ones in one heap block of
// exactly their size. Not thread-safe; does not block.

#include <cstdint>

namespace Kobrinth::String {

struct SmallString {
    static constexpr uint32_t kInlineSize = 300;

    uint32_t size = 1;        // string length plus terminator; 1 for a null source
    char* data = inlineArea;  // inlineArea or a heap block
    char inlineArea[kInlineSize] = {};

    SmallString() = default;
    explicit SmallString(const char* str) { Assign(*this, str); }
    ~SmallString();
    SmallString(const SmallString&) = delete;
    SmallString& operator=(const SmallString&) = delete;

    // Stores a copy of str (null counts as ""), freeing an earlier heap
    // block. When the heap has no block to give, the text is cut to what
    // fits inline.
    static void Assign(SmallString& holder, const char* str);

    const char* c_str() const { return data; }
    uint32_t Length() const { return size - 1; }
};

}  // namespace Kobrinth::String
