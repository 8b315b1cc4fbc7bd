#pragma once
// Non-cryptographic hashes and checksums: the FNV family, Bob Jenkins'
// lookup3 and lookup2 exactly as published, and zlib's CRC-32 and Adler-32.
// Pure functions: no allocation, no blocking, no errors.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::Hash {

inline constexpr uint32_t kFNV32Basis = 0x811c9dc5u;
inline constexpr uint32_t kFNV32Prime = 16777619u;
inline constexpr uint64_t kFNV64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFNV64Prime = 0x100000001b3ull;

// FNV-1 multiplies then XORs each byte; FNV-1a XORs then multiplies. NoCase
// forms pass each byte through toupper first. String forms stop at the
// terminator; a null string returns the start value (seed or basis).
uint32_t FNV1Seeded32(const void* data, size_t length, uint32_t seed);
uint32_t FNV1Seeded32(const char* str, uint32_t seed);
uint32_t FNV1aSeeded32(const void* data, size_t length, uint32_t seed);
uint32_t FNV1a32String(const char* str, uint32_t seed);
uint64_t FNV1aSeeded64(const void* data, size_t length, uint64_t seed);
uint64_t FNV1aSeeded64(const char* str, uint64_t seed);
uint32_t FNV1a32(const void* data, size_t length);
uint32_t FNV1a32NoCase(const void* data, size_t length);
uint64_t FNV1a64(const void* data, size_t length);
uint64_t FNV1a64String(const char* str);
uint64_t FNV1a64NoCase(const void* data, size_t length);
uint64_t FNV1a64StringNoCase(const char* str);

// lookup3. HashWord/HashWord2 take a count of 32-bit words; the others a
// byte count. The start is 0xdeadbeef plus the length plus the caller's
// value(s). HashWord2 and HashLittle2 return the primary value in *primary
// and the secondary one in *secondary.
uint32_t HashWord(const uint32_t* key, size_t length, uint32_t initval);
void HashWord2(const uint32_t* key, size_t length, uint32_t* primary, uint32_t* secondary);
uint32_t HashLittle(const void* key, size_t length, uint32_t initval);
void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);
uint32_t HashBig(const void* key, size_t length, uint32_t initval);

// lookup2 (golden ratio 0x9e3779b9); the string form hashes up to the
// terminator (null: the empty input).
uint32_t Lookup2(const void* key, uint32_t length, uint32_t initval);
uint32_t Lookup2(const char* str, uint32_t initval);

// zlib's checksums with seed as the running value.
uint32_t Adler32(const void* data, size_t length, uint32_t seed);
uint32_t CRC32(const void* data, size_t length, uint32_t seed);
uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength);

}  // namespace Kobrinth::Hash
