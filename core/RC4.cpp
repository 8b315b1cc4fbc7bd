/*
 * Turns a key into a 256-byte permutation and draws from it a keystream that is XORed over the
 * data; SetKey must run first, and State keeps the position, so consecutive Crypt calls continue
 * one stream.
 */
#include "core/RC4.h"

#include <utility>

namespace Kobrinth::RC4 {

void SetKey(State* state, const void* key, size_t keyLength) {
    const auto* k = static_cast<const uint8_t*>(key);
    for (int n = 0; n < 256; ++n) state->s[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // A short key repeats: with 5 bytes, n = 7 reads k[2]. An empty key must skip the modulo
        // by zero.
        j = static_cast<uint8_t>(j + state->s[n] + (keyLength ? k[static_cast<size_t>(n) % keyLength] : 0));
        std::swap(state->s[n], state->s[j]);
    }
    state->i = state->j = 0;
}

void Crypt(State* state, const void* in, void* out, size_t length) {
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    uint8_t i = state->i, j = state->j;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state->s[i]);
        std::swap(state->s[i], state->s[j]);
        dst[n] = src[n] ^ state->s[static_cast<uint8_t>(state->s[i] + state->s[j])];
    }
    state->i = i;
    state->j = j;
}

}  // namespace Kobrinth::RC4
