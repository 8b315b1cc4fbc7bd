#include "core/Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kobrinth;

TEST(ConvertUTF16ToUTF8, Table) {
    struct Case {
        std::vector<uint16_t> src;
        int32_t srcCount;
        int32_t dstSize;
        int32_t result;
        std::string bytes;
        int32_t written;
        int32_t consumed;
    };
    const Case cases[] = {
        {{'h', 'i', 0}, -1, 16, 0, "hi", 3, 3},
        {{0xD83D, 0xDE00, 0}, -1, 16, 0, "\xF0\x9F\x98\x80", 5, 3},
        {{0x00E9, 0x20AC, 0}, -1, 16, 0, "\xC3\xA9\xE2\x82\xAC", 6, 3},
        {{'a', 0x20AC, 0}, -1, 3, 3, "a", 1, 1},          // 3-byte character, 2 bytes of room
        {{'a', 'b', 0}, -1, 2, 1, "ab", 2, 2},             // no room for the terminator
        {{'a', 'b'}, 2, 16, -1, "ab", 2, 2},               // range ended before a terminator
        {{'a', 0xD83D}, 2, 16, -1, "a", 1, 1},             // high surrogate last
        {{0xDC00, 0}, -1, 16, 0, "\xED\xB0\x80", 4, 2},    // unpaired low surrogate
        {{0xD800, 'x', 0}, -1, 16, 0, "\xED\xA0\x80x", 5, 3},
        {{'a'}, 0, 16, -1, "", 0, 0},                      // empty range
    };
    for (const auto& c : cases) {
        char dst[16];
        std::memset(dst, 0x7f, sizeof dst);
        int32_t written = -5, consumed = -5;
        EXPECT_EQ(Unicode::ConvertUTF16ToUTF8(dst, c.dstSize, c.src.data(), c.srcCount, &written, &consumed),
                  c.result);
        EXPECT_EQ(std::string(dst, c.bytes.size()), c.bytes);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(consumed, c.consumed);
        if (c.result != 0 && written < c.dstSize) {
            EXPECT_EQ(dst[written], 0) << "left unterminated";
        }
        if (c.result == 0) {
            EXPECT_EQ(dst[written - 1], 0);
        }
    }
}

TEST(UTF8Helpers, EncodeDecodeCount) {
    char buf[4];
    EXPECT_EQ(Unicode::EncodeUTF8Char(0x1F600, buf, 4), 4);
    uint32_t cp = 0;
    EXPECT_EQ(Unicode::DecodeUTF8Char(buf, 4, &cp), 4);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(Unicode::EncodeUTF8Char(0x20AC, buf, 2), 0);
    EXPECT_EQ(Unicode::DecodeUTF8Char("\xE2\x82", 2, &cp), 0);
    EXPECT_EQ(Unicode::CountUTF8Chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3);
}
