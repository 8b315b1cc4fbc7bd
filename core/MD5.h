#pragma once
// MD5 (RFC 1321), incremental and one-shot. The state lives in a
// caller-owned Context; nothing is allocated; no call blocks or fails.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::MD5 {

inline constexpr size_t kDigestSize = 16;

struct Context {
    uint32_t count[2];  // bits hashed so far, low word first
    uint32_t a, b, c, d;
    uint8_t buffer[64];  // the partial block
};

// A 16-byte digest record for the clearing one-shot forms.
struct Digest16 {
    uint8_t bytes[kDigestSize];
};

void Init(Context* ctx);
void Update(Context* ctx, const void* data, size_t length);
// Hashes a zero-terminated string without its terminator; null: nothing.
void UpdateString(Context* ctx, const char* str);
// Writes the 16-byte digest; the context must be Init-ed again for reuse.
void Final(Context* ctx, uint8_t digest[kDigestSize]);

void Digest(uint8_t digest[kDigestSize], const void* data, size_t length);
// Null is the empty input.
void DigestString(uint8_t digest[kDigestSize], const char* str);

// Clear the record, then hash a buffer or a zero-terminated string into it.
void DigestInto(Digest16* out, const void* data, size_t length);
void DigestStringInto(Digest16* out, const char* str);

}  // namespace Kobrinth::MD5
