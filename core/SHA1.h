#pragma once
// SHA-1 (FIPS 180-1), incremental and one-shot. The state lives in a
// caller-owned Context; nothing is allocated; no call blocks or fails.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::SHA1 {

inline constexpr size_t kDigestSize = 20;

struct Context {
    uint64_t count;  // bits hashed so far
    uint32_t h[5];
    uint8_t buffer[64];  // the partial block
};

void Init(Context* ctx);
void Update(Context* ctx, const void* data, size_t length);
// Hashes a zero-terminated string without its terminator; null: nothing.
void UpdateString(Context* ctx, const char* str);
// Writes the 20-byte digest; the context must be Init-ed again for reuse.
void Final(Context* ctx, uint8_t digest[kDigestSize]);

void Digest(uint8_t digest[kDigestSize], const void* data, size_t length);
// Null is the empty input.
void DigestString(uint8_t digest[kDigestSize], const char* str);

}  // namespace Kobrinth::SHA1
