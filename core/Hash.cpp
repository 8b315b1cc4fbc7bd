/*
 * Computes FNV, lookup3, lookup2 and zlib checksums over byte ranges, word arrays and strings. The
 * FNV entry points only pick template flags, a start value and a prime for two shared loops. The
 * lookup3 ones set three words a, b and c to one start value, pass them by reference through Bytes
 * or Words, and take c as the result, with b as the second one. No state is kept between calls.
 */
#include "core/Hash.h"

#include <cctype>
#include <cstring>
#include <zlib.h>

namespace Kobrinth::Hash {

namespace {

inline uint8_t Up(uint8_t c) { return static_cast<uint8_t>(std::toupper(c)); }

// One byte into an FNV hash: FNV-1 multiplies first, FNV-1a xors first.
template <typename T, bool OneA, bool NoCase>
inline T FnvStep(T h, uint8_t byte, T prime) {
    const uint8_t c = NoCase ? Up(byte) : byte;
    // The hash relies on unsigned wrap-around. For the byte 0x61 from the 32-bit basis, FNV-1a
    // gives 0x811c9dc5 ^ 0x61 = 0x811c9da4, times the prime = 0xe40c292c; FNV-1 gives 0x050c5d1f ^
    // 0x61 = 0x050c5d7e.
    if (OneA) {
        h ^= c;
        h *= prime;
    } else {
        h *= prime;
        h ^= c;
    }
    return h;
}

template <typename T, bool OneA, bool NoCase>
T FnvBytes(const void* data, size_t length, T h, T prime) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (!p) return h;
    for (size_t i = 0; i < length; ++i) h = FnvStep<T, OneA, NoCase>(h, p[i], prime);
    return h;
}

template <typename T, bool OneA, bool NoCase>
T FnvString(const char* str, T h, T prime) {
    if (!str) return h;
    // Reading through uint8_t keeps bytes above 127 from being sign-extended, so a string hashes
    // like FnvBytes over its strlen bytes.
    for (const auto* p = reinterpret_cast<const uint8_t*>(str); *p; ++p) h = FnvStep<T, OneA, NoCase>(h, *p, prime);
    return h;
}

// k must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each line changes one word by a value taken from another, so the whole step can be undone and
// two different states never mix to the same one.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

// Closes a lookup3 hash after the last block. c is written last, just after b; these two are what
// callers get back.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Building the word from single bytes works at any alignment and on any host: 01 02 03 04 becomes
// 0x04030201. The casts come first because k[3] << 24 as an int could reach the sign bit.
inline uint32_t Le32(const uint8_t* k) {
    return static_cast<uint32_t>(k[0]) | (static_cast<uint32_t>(k[1]) << 8) | (static_cast<uint32_t>(k[2]) << 16) |
           (static_cast<uint32_t>(k[3]) << 24);
}
inline uint32_t Be32(const uint8_t* k) {
    return (static_cast<uint32_t>(k[0]) << 24) | (static_cast<uint32_t>(k[1]) << 16) |
           (static_cast<uint32_t>(k[2]) << 8) | static_cast<uint32_t>(k[3]);
}

// Runs the bytes of key through lookup3 with words read by Word (Le32 for
// hashlittle, Be32 for hashbig). The tail of n (1..12) bytes is read as
// zero-padded words, as the published switch adds them.
template <uint32_t (*Word)(const uint8_t*)>
void Bytes(const void* key, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    const auto* k = static_cast<const uint8_t*>(key);
    // The test is > 12, not >= 12, so that 1 to 12 bytes are left for Final: 24 bytes take one Mix
    // and then a full tail of 12.
    while (length > 12) {
        a += Word(k);
        b += Word(k + 4);
        c += Word(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Reached only with empty input, which skips Final: the result is the bare start value,
    // 0xdeadbeef for HashLittle with initval 0.
    if (length == 0) return;
    // The copy keeps Word from reading past the end of key. For a single tail byte 0x61, Le32 adds
    // 0x00000061 to a and Be32 adds 0x61000000.
    uint8_t t[12] = {};
    std::memcpy(t, k, length);
    if (length > 8) c += Word(t + 8);
    if (length > 4) b += Word(t + 4);
    a += Word(t);
    Final(a, b, c);
}

void Words(const uint32_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
        case 3: c += k[2]; [[fallthrough]];
        case 2: b += k[1]; [[fallthrough]];
        case 1:
            a += k[0];
            Final(a, b, c);
            break;
        default: break;
    }
}

inline void Lookup2Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
}

}  // namespace

uint32_t FNV1Seeded32(const void* data, size_t length, uint32_t seed) {
    return FnvBytes<uint32_t, false, false>(data, length, seed, kFNV32Prime);
}
uint32_t FNV1Seeded32(const char* str, uint32_t seed) {
    return FnvString<uint32_t, false, false>(str, seed, kFNV32Prime);
}
uint32_t FNV1aSeeded32(const void* data, size_t length, uint32_t seed) {
    return FnvBytes<uint32_t, true, false>(data, length, seed, kFNV32Prime);
}
uint32_t FNV1a32String(const char* str, uint32_t seed) {
    return FnvString<uint32_t, true, false>(str, seed, kFNV32Prime);
}
uint64_t FNV1aSeeded64(const void* data, size_t length, uint64_t seed) {
    return FnvBytes<uint64_t, true, false>(data, length, seed, kFNV64Prime);
}
uint64_t FNV1aSeeded64(const char* str, uint64_t seed) {
    return FnvString<uint64_t, true, false>(str, seed, kFNV64Prime);
}
uint32_t FNV1a32(const void* data, size_t length) {
    return FnvBytes<uint32_t, true, false>(data, length, kFNV32Basis, kFNV32Prime);
}
uint32_t FNV1a32NoCase(const void* data, size_t length) {
    return FnvBytes<uint32_t, true, true>(data, length, kFNV32Basis, kFNV32Prime);
}
uint64_t FNV1a64(const void* data, size_t length) {
    return FnvBytes<uint64_t, true, false>(data, length, kFNV64Basis, kFNV64Prime);
}
uint64_t FNV1a64String(const char* str) { return FnvString<uint64_t, true, false>(str, kFNV64Basis, kFNV64Prime); }
uint64_t FNV1a64NoCase(const void* data, size_t length) {
    return FnvBytes<uint64_t, true, true>(data, length, kFNV64Basis, kFNV64Prime);
}
uint64_t FNV1a64StringNoCase(const char* str) { return FnvString<uint64_t, true, true>(str, kFNV64Basis, kFNV64Prime); }

uint32_t HashWord(const uint32_t* key, size_t length, uint32_t initval) {
    uint32_t a, b, c;
    // length << 2 is the byte count, so on a little-endian host the result equals HashLittle over
    // the same memory.
    a = b = c = 0xdeadbeefu + (static_cast<uint32_t>(length) << 2) + initval;
    Words(key, length, a, b, c);
    return c;
}

void HashWord2(const uint32_t* key, size_t length, uint32_t* primary, uint32_t* secondary) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length << 2) + *primary;
    // Only c takes the second value, so with *secondary 0 the primary result equals HashWord's
    // with *primary as initval. Neither pointer may be null.
    c += *secondary;
    Words(key, length, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t HashLittle(const void* key, size_t length, uint32_t initval) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    Bytes<Le32>(key, length, a, b, c);
    return c;
}

void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + *primary;
    c += *secondary;
    Bytes<Le32>(key, length, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t HashBig(const void* key, size_t length, uint32_t initval) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    Bytes<Be32>(key, length, a, b, c);
    return c;
}

uint32_t Lookup2(const void* key, uint32_t length, uint32_t initval) {
    const auto* k = static_cast<const uint8_t*>(key);
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    uint32_t len = length;
    // Unlike in lookup3, a last full block of 12 is mixed here, and the closing mix runs even when
    // no bytes are left.
    while (len >= 12) {
        a += Le32(k);
        b += Le32(k + 4);
        c += Le32(k + 8);
        Lookup2Mix(a, b, c);
        k += 12;
        len -= 12;
    }
    c += length;
    // The lowest byte of c is taken by the length.
    switch (len) {
        // Enters at the tail's length and falls through to k[0]. For 13 bytes, one block is mixed,
        // then c gains 13 and a gains the one byte left.
        case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
        case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
        case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
        case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
        case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
        case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
        case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
        case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        default: break;
    }
    Lookup2Mix(a, b, c);
    return c;
}

uint32_t Lookup2(const char* str, uint32_t initval) {
    if (!str) str = "";
    return Lookup2(str, static_cast<uint32_t>(std::strlen(str)), initval);
}

uint32_t Adler32(const void* data, size_t length, uint32_t seed) {
    // A new checksum starts from seed 1, where CRC32 starts from 0.
    return static_cast<uint32_t>(adler32_z(seed, static_cast<const Bytef*>(data), length));
}

uint32_t CRC32(const void* data, size_t length, uint32_t seed) {
    return static_cast<uint32_t>(crc32_z(seed, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength) {
    // Gives the checksum of two adjacent pieces without their bytes; secondLength is the second
    // piece's byte count, and both sums must have started from seed 1.
    return static_cast<uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

}  // namespace Kobrinth::Hash
