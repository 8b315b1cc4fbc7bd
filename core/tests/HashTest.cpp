/*
 * Checks the hash, checksum and hex digit helpers against fixed values and against each other.
 * Many cases send one input through several entry points, counted and zero-terminated, seeded and
 * unseeded, so that the forms cannot drift apart. The checksum cases also split an input in two
 * and require the joined result to equal that of the whole. The tests share no state, so they can
 * run in any order.
 */
#include "core/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <zlib.h>

#include "core/Hex.h"

using namespace Kobrinth;

TEST(FNV, PublishedVectors) {
    struct Case {
        const char* s;
        uint32_t fnv1_32;
        uint32_t fnv1a_32;
        uint64_t fnv1a_64;
    };
    const Case cases[] = {
        {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325ull},
        {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63dc4c8601ec8cull},
        {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x85944171f73967e8ull},
    };
    for (const auto& c : cases) {
        const size_t n = std::strlen(c.s);
        // The empty row yields the basis itself, because no byte is folded in. FNV-1 multiplies
        // before the XOR and FNV-1a after it, so the two columns part from the first byte on.
        EXPECT_EQ(Hash::FNV1Seeded32(c.s, n, Hash::kFNV32Basis), c.fnv1_32) << c.s;
        // With two arguments the second is the seed and the length comes from the terminator; with
        // three, the second is the length.
        EXPECT_EQ(Hash::FNV1Seeded32(c.s, Hash::kFNV32Basis), c.fnv1_32) << c.s;
        EXPECT_EQ(Hash::FNV1a32(c.s, n), c.fnv1a_32) << c.s;
        EXPECT_EQ(Hash::FNV1aSeeded32(c.s, n, Hash::kFNV32Basis), c.fnv1a_32);
        EXPECT_EQ(Hash::FNV1a32String(c.s, Hash::kFNV32Basis), c.fnv1a_32);
        EXPECT_EQ(Hash::FNV1a64(c.s, n), c.fnv1a_64) << c.s;
        EXPECT_EQ(Hash::FNV1a64String(c.s), c.fnv1a_64);
        EXPECT_EQ(Hash::FNV1aSeeded64(c.s, Hash::kFNV64Basis), c.fnv1a_64);
    }
    // Folding goes to upper case: the result must equal the case-sensitive hash of "ABC", which
    // folding to lower case would not give.
    EXPECT_EQ(Hash::FNV1a64StringNoCase("abc"), Hash::FNV1a64String("ABC"));
    EXPECT_EQ(Hash::FNV1a64NoCase("abc", 3), Hash::FNV1a64("ABC", 3));
    EXPECT_EQ(Hash::FNV1a32NoCase("abc", 3), Hash::FNV1a32("ABC", 3));
    // A null string folds in nothing, so the seed comes back unchanged, or the basis where no seed
    // is passed.
    EXPECT_EQ(Hash::FNV1a32String(nullptr, 77u), 77u);
    EXPECT_EQ(Hash::FNV1a64StringNoCase(nullptr), Hash::kFNV64Basis);
}

// The self-test values of lookup3.c's driver.
TEST(Lookup3, PublishedVectors) {
    const char* text = "Four score and seven years ago";
    const size_t n = std::strlen(text);
    struct Case {
        const char* key;
        size_t len;
        uint32_t pc, pb, wantC, wantB;
    };
    // With an empty key both results follow from addition modulo 2^32. In the second row pb is
    // added to 0xdeadbeef, giving 0xbd5b7dde; in the third pc is added to both results, and pb
    // once more to the first, giving 0x9c093ccd.
    const Case cases[] = {
        {"", 0, 0, 0, 0xdeadbeefu, 0xdeadbeefu},
        {"", 0, 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
        {text, n, 0, 0, 0x17770551u, 0xce7226e6u},
        {text, n, 0, 1, 0xe3607caeu, 0xbd371de4u},
        {text, n, 1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    for (const auto& c : cases) {
        // pc and pb carry the seeds in and the hashes out, so each row is copied first.
        uint32_t pc = c.pc, pb = c.pb;
        Hash::HashLittle2(c.key, c.len, &pc, &pb);
        EXPECT_EQ(pc, c.wantC);
        EXPECT_EQ(pb, c.wantB);
    }
    // The single-result form equals the pc result when pb starts at 0, as in the fourth and sixth
    // rows.
    EXPECT_EQ(Hash::HashLittle(text, n, 0), 0x17770551u);
    EXPECT_EQ(Hash::HashLittle(text, n, 1), 0xcd628161u);
    EXPECT_EQ(Hash::HashLittle("", 0, 0), 0xdeadbeefu);

    // hashword over whole words equals hashlittle over the same bytes on a
    // little-endian machine; hashword2's primary value equals hashword.
    const uint32_t words[3] = {0x64636261u, 0x68676665u, 0x6c6b6a69u};
    // The 3 counts words and the 12 counts bytes. 0x64636261 keeps 'a' (0x61) in its lowest byte,
    // which little-endian storage puts first.
    EXPECT_EQ(Hash::HashWord(words, 3, 7), Hash::HashLittle("abcdefghijkl", 12, 7));
    uint32_t pc = 7, pb = 0;
    Hash::HashWord2(words, 3, &pc, &pb);
    EXPECT_EQ(pc, Hash::HashWord(words, 3, 7));
    // hashbig reads the words big-endian, so it differs from hashlittle.
    EXPECT_NE(Hash::HashBig(text, n, 0), Hash::HashLittle(text, n, 0));
    EXPECT_EQ(Hash::HashBig("", 0, 5), 0xdeadbeefu + 5);
}

TEST(Lookup2, StringFormMatchesBuffer) {
    EXPECT_EQ(Hash::Lookup2("hello", 0), Hash::Lookup2(static_cast<const void*>("hello"), 5, 0));
    // The cast picks the string overload; a null string hashes like an empty buffer with the same
    // seed.
    EXPECT_EQ(Hash::Lookup2(static_cast<const char*>(nullptr), 3), Hash::Lookup2(static_cast<const void*>(""), 0, 3));
    EXPECT_NE(Hash::Lookup2("hello", 0), Hash::Lookup2("hello", 1));
}

TEST(Checksums, ZlibValues) {
    const char* s = "123456789";
    EXPECT_EQ(Hash::CRC32(s, 9, 0), 0xcbf43926u);
    EXPECT_EQ(Hash::Adler32(s, 9, 1), 0x091e01deu);
    const uint32_t first = Hash::Adler32(s, 4, 1);
    // The second part starts afresh from 1 instead of continuing from first, so combining needs
    // its length, 5. CRC32 below is continued instead, by passing the first part's result as the
    // seed.
    const uint32_t second = Hash::Adler32(s + 4, 5, 1);
    EXPECT_EQ(Hash::Adler32Combine(first, second, 5), 0x091e01deu);
    EXPECT_EQ(Hash::CRC32(s + 4, 5, Hash::CRC32(s, 4, 0)), 0xcbf43926u);
}

TEST(Hex, DigitsBothWays) {
    struct Case {
        char c;
        uint8_t v;
    };
    for (const Case& c : {Case{'0', 0}, Case{'9', 9}, Case{'A', 10}, Case{'f', 15}, Case{'G', 0},
                          Case{static_cast<char>(0xC0), 0}, Case{' ', 0}})
        EXPECT_EQ(Hex::DigitValue(c.c), c.v) << static_cast<int>(c.c);
    EXPECT_EQ(Hex::DigitChar(0x0B), 'B');
    // Only the low four bits count: 0xF3 gives 3.
    EXPECT_EQ(Hex::DigitChar(0xF3), '3');
}

// A bad digit is reported, not read as 0; every byte value is tried.
TEST(Hex, ABadDigitIsReported) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Stays -1 for a non-digit, while 'c' gives 99 - 97 + 10 = 12. DigitValue turns that -1
        // into 0, so only ParseDigit tells a bad digit from '0'.
        int expected = -1;
        if (b >= '0' && b <= '9') expected = b - '0';
        if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
        if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
        EXPECT_EQ(Hex::ParseDigit(c), expected) << b;
        EXPECT_EQ(Hex::DigitValue(c), expected < 0 ? 0 : expected) << b;
    }
}
