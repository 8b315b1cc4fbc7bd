/*
 * Checks the MD5 and SHA-1 code against known digests, comparing lower-case hex text. One table of
 * inputs serves both algorithms, and a null digest makes the test of that algorithm pass over the
 * row. Each used row is fed through Init, Update and Final in pieces of several sizes, so the
 * result must not depend on how the input is cut. The string and one-shot forms are compared with
 * the same digests.
 */
#include "core/MD5.h"
#include "core/SHA1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace Kobrinth;

namespace {

// Takes the array by reference so that its length is deduced; a plain pointer would lose it.
template <size_t N>
std::string ToHex(const uint8_t (&d)[N]) {
    std::string s;
    // Two hex digits and the terminator. The padding in the format keeps a leading zero, so 0x0c
    // gives "0c" and 16 bytes always give 32 characters.
    char b[3];
    for (uint8_t v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

struct Vector {
    std::string input;
    const char* md5;
    const char* sha1;
};

// Must stay above kVectors, which copies it during initialization: objects in one source file are
// initialized in the order they are defined.
const std::string kMillionA(1000000, 'a');

// RFC 1321 appendix A.5 and FIPS 180 examples (plus the empty input for both).
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kMillionA, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Both digests work on blocks of 64 bytes, so the sizes lie just below, at and just above one
// block. The 80-byte input in pieces of 63 arrives as 63 and 17 bytes; the last size takes every
// input in one call.
const size_t kPieces[] = {1, 63, 64, 65, 1000000};

}  // namespace

TEST(MD5, StandardVectorsInPieces) {
    for (const auto& v : kVectors) {
        if (!v.md5) continue;
        for (size_t piece : kPieces) {
            MD5::Context ctx;
            MD5::Init(&ctx);
            // The empty input makes no Update call at all, so Final then follows Init directly.
            for (size_t at = 0; at < v.input.size(); at += piece)
                MD5::Update(&ctx, v.input.data() + at, std::min(piece, v.input.size() - at));
            uint8_t d[16];
            MD5::Final(&ctx, d);
            EXPECT_EQ(ToHex(d), v.md5) << v.input.size() << " bytes in pieces of " << piece;
        }
        uint8_t d[16];
        MD5::Digest(d, v.input.data(), v.input.size());
        EXPECT_EQ(ToHex(d), v.md5);
    }
}

TEST(MD5, StringAndClearingForms) {
    uint8_t d[16];
    // A null string counts as empty and gives the digest of no bytes.
    MD5::DigestString(d, nullptr);
    EXPECT_EQ(ToHex(d), "d41d8cd98f00b204e9800998ecf8427e");
    MD5::DigestString(d, "abc");
    EXPECT_EQ(ToHex(d), "900150983cd24fb0d6963f7d28e17f72");
    MD5::Context ctx;
    MD5::Init(&ctx);
    MD5::UpdateString(&ctx, "message ");
    // A null string in the middle adds nothing: the two other parts still form "message digest".
    MD5::UpdateString(&ctx, nullptr);
    MD5::UpdateString(&ctx, "digest");
    MD5::Final(&ctx, d);
    EXPECT_EQ(ToHex(d), "f96b697d7cb7938d525a2f31aaf161d0");
    MD5::Digest16 out;
    MD5::DigestStringInto(&out, "a");
    EXPECT_EQ(ToHex(out.bytes), "0cc175b9c0f1b6a831c399e269772661");
    // Unaligned input takes the same path as aligned input.
    const std::string shifted = "x" + kVectors[6].input;
    // Skipping the "x" leaves the 80 digits of row 6, starting one byte into the buffer and longer
    // than one block.
    MD5::DigestInto(&out, shifted.data() + 1, shifted.size() - 1);
    EXPECT_EQ(ToHex(out.bytes), kVectors[6].md5);
}

TEST(SHA1, StandardVectorsInPieces) {
    for (const auto& v : kVectors) {
        if (!v.sha1) continue;
        for (size_t piece : kPieces) {
            SHA1::Context ctx;
            SHA1::Init(&ctx);
            for (size_t at = 0; at < v.input.size(); at += piece)
                SHA1::Update(&ctx, v.input.data() + at, std::min(piece, v.input.size() - at));
            uint8_t d[20];
            SHA1::Final(&ctx, d);
            EXPECT_EQ(ToHex(d), v.sha1) << v.input.size() << " bytes in pieces of " << piece;
        }
    }
    uint8_t d[20];
    SHA1::DigestString(d, nullptr);
    EXPECT_EQ(ToHex(d), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    SHA1::DigestString(d, "abc");
    EXPECT_EQ(ToHex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
