/*
 * Computes SHA-1 over input that arrives in pieces. Init sets the starting state, Update gathers
 * bytes into 64-byte blocks for Blocks to compress, and Final pads, writes the digest and clears
 * the Context. The bit count in the Context both tells how full the buffer is and supplies the
 * length in the padding.
 */
#include "core/SHA1.h"

#include <cstring>

#include "core/DigestBlocks.h"

// The compression function is libcrypto's (it picks the CPU's SHA
// instructions where present); the framing, padding and state are ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace Kobrinth::SHA1 {

namespace {

void Blocks(Context* ctx, const uint8_t* data, size_t blocks) {
    SHA_CTX state;
    state.h0 = ctx->h[0];
    state.h1 = ctx->h[1];
    state.h2 = ctx->h[2];
    state.h3 = ctx->h[3];
    state.h4 = ctx->h[4];
    // With num at 0, SHA1_Update sees no pending bytes and compresses the whole blocks at once.
    // Its own length counters are dropped, since ctx->count holds the real length.
    state.Nl = state.Nh = 0;
    state.num = 0;
    SHA1_Update(&state, data, blocks * 64);
    ctx->h[0] = state.h0;
    ctx->h[1] = state.h1;
    ctx->h[2] = state.h2;
    ctx->h[3] = state.h3;
    ctx->h[4] = state.h4;
}

inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void Init(Context* ctx) {
    ctx->count = 0;
    ctx->h[0] = 0x67452301u;
    ctx->h[1] = 0xefcdab89u;
    ctx->h[2] = 0x98badcfeu;
    ctx->h[3] = 0x10325476u;
    ctx->h[4] = 0xc3d2e1f0u;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void Update(Context* ctx, const void* data, size_t length) {
    if (!data || length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // After 70 bytes count is 560 bits, which gives 70 & 63 = 6 bytes waiting in the buffer.
    const size_t used = (ctx->count >> 3) & 63;
    ctx->count += static_cast<uint64_t>(length) << 3;
    DigestBlocks::Feed(ctx->buffer, used, p, length,
                       [ctx](const uint8_t* whole, size_t count) { Blocks(ctx, whole, count); });
}

void UpdateString(Context* ctx, const char* str) {
    if (str) Update(ctx, str, std::strlen(str));
}

void Final(Context* ctx, uint8_t digest[kDigestSize]) {
    uint8_t tail[72];
    // Read before the Update below, which adds the padding to count. For 3 input bytes, 53 padding
    // bytes and 8 length bytes complete the block of 64.
    const uint64_t bits = ctx->count;
    const size_t used = (bits >> 3) & 63;
    const size_t pad = DigestBlocks::StartPad(tail, used);
    PutBe32(tail + pad, static_cast<uint32_t>(bits >> 32));
    PutBe32(tail + pad + 4, static_cast<uint32_t>(bits));
    Update(ctx, tail, pad + 8);
    for (int i = 0; i < 5; ++i) PutBe32(digest + 4 * i, ctx->h[i]);
    std::memset(ctx, 0, sizeof *ctx);
}

void Digest(uint8_t digest[kDigestSize], const void* data, size_t length) {
    Context ctx;
    Init(&ctx);
    Update(&ctx, data, length);
    Final(&ctx, digest);
}

void DigestString(uint8_t digest[kDigestSize], const char* str) { Digest(digest, str, str ? std::strlen(str) : 0); }

}  // namespace Kobrinth::SHA1
