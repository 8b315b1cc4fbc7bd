/*
 * Checks Base64 encoding and decoding against known pairs, then with tight buffers and malformed
 * text. The length argument works both ways: it carries the buffer's capacity in and the number of
 * characters or bytes produced out, so it is set again before each call. A failed call changes it
 * too.
 */
#include "core/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Kobrinth;

// RFC 4648 section 10.
TEST(Base64, RfcVectorsBothWays) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(c.plain));
        char text[16];
        uint32_t cap = sizeof text;
        ASSERT_TRUE(Base64::Encode(text, &cap, c.plain, n));
        EXPECT_EQ(std::string(text, cap), c.encoded);

        uint8_t bytes[16];
        uint32_t got = sizeof bytes;
        ASSERT_TRUE(Base64::Decode(bytes, &got, c.encoded, static_cast<uint32_t>(std::strlen(c.encoded))));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), c.plain);
    }
}

TEST(Base64, CapacityAndBadInput) {
    const uint8_t four[4] = {0xde, 0xad, 0xbe, 0xef};
    char text[8];
    std::memset(text, '#', sizeof text);
    // One short of the 8 characters needed: the call must refuse before it writes, so the '#'
    // stays and the count becomes 0.
    uint32_t cap = 7;
    EXPECT_FALSE(Base64::Encode(text, &cap, four, 4));
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(text[0], '#');
    // Four bytes make two groups of four characters, so 8 fits exactly with no room for a
    // terminating zero; the text has to be read by its count.
    cap = 8;
    ASSERT_TRUE(Base64::Encode(text, &cap, four, 4));
    EXPECT_EQ(cap, 8u);
    EXPECT_EQ(std::string(text, 8), "3q2+7w==");

    uint8_t out[8];
    uint32_t got = sizeof out;
    ASSERT_TRUE(Base64::Decode(out, &got, text, 8));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(out, four, 4), 0);

    struct Bad {
        const char* text;
        uint32_t capacity;
        uint32_t producedSoFar;
    };
    // "3q2+7w=x" fails only in its second group, after "3q2+" has given 3 bytes; "Zm9vYmFy" needs
    // 8 * 3 / 4 = 6 bytes and is offered 5.
    const Bad bad[] = {
        {"3q2+7w=", 8, 0},   // length not a multiple of 4
        {"3q2-7w==", 8, 0},  // '-' is not in the alphabet
        {"3q2+7w=x", 8, 3},  // '=' must be followed by '='
        {"Zm9vYmFy", 5, 0},  // capacity below length * 3 / 4
        {"=m9v", 8, 0},
    };
    for (const auto& b : bad) {
        uint32_t c = b.capacity;
        EXPECT_FALSE(Base64::Decode(out, &c, b.text, static_cast<uint32_t>(std::strlen(b.text)))) << b.text;
        EXPECT_EQ(c, b.producedSoFar) << b.text;
    }

    // Characters after the first group ending in '=' are ignored.
    got = sizeof out;
    ASSERT_TRUE(Base64::Decode(out, &got, "Zg==!!!!", 8));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(out[0], 'f');
}
