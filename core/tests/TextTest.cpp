/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions, the helpers for single
 * characters, shortening with an ellipsis, and the wide string that keeps short text inline. The
 * converters report through three channels: a result code, the units written and the units
 * consumed. Malformed and cut input is included, because the converters must stop or substitute at
 * character boundaries instead of writing half a character.
 */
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
    // A count of -1 means read up to the terminator. Result 0 means the terminator was reached and
    // copied, and it is then part of both counts. -1 means the input ran out first. A positive
    // result is the size of the character that didn't fit: 3 for the euro sign, 1 for the
    // terminator. An unpaired surrogate is encoded as a 3-byte sequence of its own, but a high one
    // at the very end waits for its partner and isn't consumed.
    const Case cases[] = {
        {{'h', 'i', 0}, -1, 16, 0, "hi", 3, 3},
        {{0xD83D, 0xDE00, 0}, -1, 16, 0, "\xF0\x9F\x98\x80", 5, 3},
        {{0x00E9, 0x20AC, 0}, -1, 16, 0, "\xC3\xA9\xE2\x82\xAC", 6, 3},
        {{'a', 0x20AC, 0}, -1, 3, 3, "a", 1, 1},         // 3-byte character, 2 bytes of room
        {{'a', 'b', 0}, -1, 2, 1, "ab", 2, 2},           // no room for the terminator
        {{'a', 'b'}, 2, 16, -1, "ab", 2, 2},             // range ended before a terminator
        {{'a', 0xD83D}, 2, 16, -1, "a", 1, 1},           // high surrogate last
        {{0xDC00, 0}, -1, 16, 0, "\xED\xB0\x80", 4, 2},  // unpaired low surrogate
        {{0xD800, 'x', 0}, -1, 16, 0, "\xED\xA0\x80x", 5, 3},
        {{'a'}, 0, 16, -1, "", 0, 0},  // empty range
    };
    for (const auto& c : cases) {
        char dst[16];
        std::memset(dst, 0x7f, sizeof dst);
        // Neither count can be -5, so the checks fail if a path returns without setting them, even
        // for the empty range.
        int32_t written = -5, consumed = -5;
        EXPECT_EQ(Unicode::ConvertUTF16ToUTF8(dst, c.dstSize, c.src.data(), c.srcCount, &written, &consumed), c.result);
        EXPECT_EQ(std::string(dst, c.bytes.size()), c.bytes);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(consumed, c.consumed);
        // After an early stop a terminator is still placed if there is room, but not counted. In
        // the row "ab" with size 2 the text fills the buffer and there is none.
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
    // 0 means nothing was done: the character needs 3 bytes and only 2 are there, for output here
    // and for input on the next line.
    EXPECT_EQ(Unicode::EncodeUTF8Char(0x20AC, buf, 2), 0);
    EXPECT_EQ(Unicode::DecodeUTF8Char("\xE2\x82", 2, &cp), 0);
    EXPECT_EQ(Unicode::CountUTF8Chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3);
}

TEST(ConvertUTF8ToUTF16, RoundTripAndShortOutput) {
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, U+1F600
    // One unit each for the first two characters and a surrogate pair for the third make 4,
    // without the terminator. The conversion below counts it and reports 5 units from 8 bytes.
    EXPECT_EQ(Unicode::UTF8ToUTF16Length(text), 4);
    uint16_t wide[8];
    int32_t units = 0, bytes = 0;
    ASSERT_EQ(Unicode::ConvertUTF8ToUTF16(wide, 8, text, -1, &units, &bytes), 0);
    EXPECT_EQ(units, 5);
    EXPECT_EQ(bytes, 8);
    EXPECT_EQ(wide[2], 0xD83D);
    EXPECT_EQ(wide[3], 0xDE00);
    EXPECT_EQ(Unicode::UTF16ToUTF8Length(wide, -1), 7);
    char back[16];
    ASSERT_EQ(Unicode::ConvertUTF16ToUTF8(back, sizeof back, wide, -1), 0);
    EXPECT_STREQ(back, text);
    // The surrogate pair needs two units; only one is left.
    EXPECT_EQ(Unicode::ConvertUTF8ToUTF16(wide, 3, text, -1, &units, &bytes), 2);
    // Only the two characters before the pair are counted; the remaining unit takes an uncounted
    // terminator.
    EXPECT_EQ(units, 2);
    EXPECT_EQ(wide[2], 0);
    // A malformed byte becomes U+FFFD.
    ASSERT_EQ(Unicode::ConvertUTF8ToUTF16(wide, 8, "\xFFz", -1), 0);
    EXPECT_EQ(wide[0], 0xFFFD);
    EXPECT_EQ(wide[1], 'z');
}

TEST(EllipsizeUTF8, KeepsEndsAndWholeCharacters) {
    struct Case {
        const char* src;
        int32_t size;
        int32_t max;
        const char* want;
    };
    // The maximum counts characters, including the three dots, and the front gets the odd one: 7
    // leaves 2 and 2, 8 leaves 3 and 2. The size is in bytes and cuts the finished text, so
    // "ab...ij" in 4 bytes becomes "ab.".
    const Case cases[] = {
        {"short", 32, 10, "short"},
        {"abcdefghij", 32, 7, "ab...ij"},
        {"abcdefghij", 32, 8, "abc...ij"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 5, "\xC3\xA9...\xC3\xA9"},
        {"abcdefghij", 4, 7, "ab."},
    };
    for (const auto& c : cases) {
        char out[32];
        Unicode::EllipsizeUTF8(c.src, out, c.size, c.max);
        EXPECT_STREQ(out, c.want) << c.src;
    }
}

TEST(WideSmallString, InlineAndHeap) {
    Unicode::WideSmallString w("h\xC3\xA9");
    // Counts UTF-16 units and the terminator: the 3 bytes of input become 2 units, plus 1.
    EXPECT_EQ(w.size, 3u);
    EXPECT_EQ(w.data, w.inlineArea);
    EXPECT_EQ(w.data[1], 0xE9);
    const std::string big(400, 'x');
    Unicode::WideSmallString::Assign(w, big.c_str());
    EXPECT_NE(w.data, w.inlineArea);
    EXPECT_EQ(w.size, 401u);
    EXPECT_EQ(w.data[400], 0);
    Unicode::WideSmallString::Assign(w, nullptr);
    EXPECT_EQ(w.size, 1u);
    EXPECT_EQ(w.data, w.inlineArea);
}
