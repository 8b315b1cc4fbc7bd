/*
 * Exercises a bit array that owns its storage, one copied from bytes and one laid over a caller's
 * buffer. Each array goes from its init call through the bit operations to Release, which for the
 * caller's buffer runs the callback given at the start.
 */
#include "core/BitArray.h"

#include <gtest/gtest.h>

#include <cstring>

using Kobrinth::BitArray;

TEST(BitArray, SetClearTestCount) {
    BitArray a;
    BitArray::Init(&a, 20);
    ASSERT_NE(a.data, nullptr);
    // 20 bits round up to 3 whole bytes.
    EXPECT_EQ(a.bytes, 3);
    BitArray::Set(&a, 0);
    BitArray::Set(&a, 9);
    BitArray::Set(&a, 19);
    BitArray::Set(&a, 20);  // outside: ignored
    BitArray::Set(&a, -1);
    // Bit i lies in byte i / 8 under the mask 1 << (i % 8), lowest bit first: bit 19 is byte 2,
    // mask 0x08.
    EXPECT_EQ(a.data[0], 0x01);
    EXPECT_EQ(a.data[1], 0x02);
    EXPECT_EQ(a.data[2], 0x08);
    EXPECT_TRUE(BitArray::Test(&a, 9));
    EXPECT_FALSE(BitArray::Test(&a, 20));
    EXPECT_EQ(BitArray::CountSet(&a), 3u);
    BitArray::Clear(&a, 9);
    EXPECT_FALSE(BitArray::Test(&a, 9));
    uint8_t* first = nullptr;
    int32_t count = 0;
    // Bit 7 is the last bit of byte 0 and bit 17 lies in byte 2, so the span covers three bytes.
    BitArray::ByteSpan(&a, 7, 17, &first, &count);
    EXPECT_EQ(first, a.data);
    EXPECT_EQ(count, 3);
    BitArray::ClearAll(&a);
    EXPECT_EQ(BitArray::CountSet(&a), 0u);
    BitArray::Release(&a);
    EXPECT_EQ(a.data, nullptr);

    const uint8_t bytes[2] = {0xff, 0x01};
    BitArray c;
    BitArray::InitCopy(&c, bytes, 9);
    EXPECT_EQ(BitArray::CountSet(&c), 9u);
    BitArray::Release(&c);
}

TEST(BitArray, AllSetUpTo) {
    uint8_t storage[24];
    static int released = 0;
    BitArray a;
    BitArray::InitExternal(&a, storage, 192, &released, [](void* ctx) { ++*static_cast<int*>(ctx); });

    struct Case {
        int fullBytes;
        uint8_t lastByte;
        int n;
        bool want;
    };
    // n is the index of the last bit tested, not a count: 16 full bytes and 0x7F set bits 0 to
    // 134, so 134 passes and 135 fails.
    const Case cases[] = {
        {0, 0x01, 0, true},                                                  // n = 0 tests only bit 0
        {0, 0xFE, 0, false},   {0, 0x01, 1, false},    {8, 0x00, 63, true},  // n = 63 tests the first 8 bytes
        {7, 0x7F, 63, false},  {8, 0x03, 65, true},    {8, 0x03, 66, false},
        {8, 0x07, 66, true},   {16, 0x7F, 134, true},  {16, 0x7F, 135, false},
        {24, 0x00, 191, true}, {24, 0x00, 192, false},  // beyond the array
    };
    for (const auto& c : cases) {
        std::memset(storage, 0, sizeof storage);
        std::memset(storage, 0xFF, static_cast<size_t>(c.fullBytes));
        // With 24 full bytes there is no byte left to set; writing one would run past the storage.
        if (c.fullBytes < 24) storage[c.fullBytes] = c.lastByte;
        EXPECT_EQ(BitArray::AllSetUpTo(&a, c.n), c.want) << "n=" << c.n << " full=" << c.fullBytes;
    }
    BitArray::Release(&a);
    EXPECT_EQ(released, 1);
}
