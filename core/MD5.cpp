/*
 * Computes MD5 digests, either piece by piece or in one call. Init loads the start state, Update
 * counts the input in bits and hands it to DigestBlocks::Feed, which calls back into Blocks, and
 * Final pads, appends the bit count and writes out the state words. The one-shot forms run that
 * sequence on a Context of their own.
 */
#include "core/MD5.h"

#include <cstring>

#include "core/DigestBlocks.h"

// The compression function is libcrypto's (hand-tuned per CPU); the framing,
// padding and the state record are ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace Kobrinth::MD5 {

namespace {

// Runs whole 64-byte blocks through libcrypto's block function.
void Blocks(Context* ctx, const uint8_t* data, size_t blocks) {
    MD5_CTX state;
    state.A = ctx->a;
    state.B = ctx->b;
    state.C = ctx->c;
    state.D = ctx->d;
    // With the length and the partial-block fill at zero, MD5_Update works on whole blocks alone.
    // Its own length is dropped, since ctx->count holds the real one.
    state.Nl = state.Nh = 0;
    state.num = 0;
    MD5_Update(&state, data, blocks * 64);
    ctx->a = state.A;
    ctx->b = state.B;
    ctx->c = state.C;
    ctx->d = state.D;
}

// Stores byte by byte, so the result does not depend on the host's byte order: 0x67452301 becomes
// 01 23 45 67.
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void Init(Context* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->a = 0x67452301u;
    ctx->b = 0xefcdab89u;
    ctx->c = 0x98badcfeu;
    ctx->d = 0x10325476u;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void Update(Context* ctx, const void* data, size_t length) {
    if (!data || length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // The count is in bits: after 70 bytes count[0] is 560, 560 >> 3 is 70, and 70 & 63 leaves 6
    // bytes in the partial block.
    const size_t used = (ctx->count[0] >> 3) & 63;
    const uint64_t bits =
        ((static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0]) + (static_cast<uint64_t>(length) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);
    DigestBlocks::Feed(ctx->buffer, used, p, length,
                       [ctx](const uint8_t* whole, size_t count) { Blocks(ctx, whole, count); });
}

void UpdateString(Context* ctx, const char* str) {
    if (str) Update(ctx, str, std::strlen(str));
}

void Final(Context* ctx, uint8_t digest[kDigestSize]) {
    uint8_t tail[72];
    // The count is saved before the padding goes through Update, which would add the padding's own
    // bits to it.
    const uint32_t low = ctx->count[0];
    const uint32_t high = ctx->count[1];
    const size_t used = (low >> 3) & 63;
    const size_t pad = DigestBlocks::StartPad(tail, used);
    PutLe32(tail + pad, low);
    PutLe32(tail + pad + 4, high);
    Update(ctx, tail, pad + 8);
    PutLe32(digest, ctx->a);
    PutLe32(digest + 4, ctx->b);
    PutLe32(digest + 8, ctx->c);
    PutLe32(digest + 12, ctx->d);
    std::memset(ctx, 0, sizeof *ctx);
}

void Digest(uint8_t digest[kDigestSize], const void* data, size_t length) {
    Context ctx;
    Init(&ctx);
    Update(&ctx, data, length);
    Final(&ctx, digest);
}

void DigestString(uint8_t digest[kDigestSize], const char* str) { Digest(digest, str, str ? std::strlen(str) : 0); }

void DigestInto(Digest16* out, const void* data, size_t length) {
    std::memset(out, 0, sizeof *out);
    Digest(out->bytes, data, length);
}

void DigestStringInto(Digest16* out, const char* str) {
    std::memset(out, 0, sizeof *out);
    DigestString(out->bytes, str);
}

}  // namespace Kobrinth::MD5
