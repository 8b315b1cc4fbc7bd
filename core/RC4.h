#pragma once
// RC4 key schedule and keystream. Kept for completeness of the core; it is
// not a secure cipher and nothing in this system uses it.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::RC4 {

struct State {
    uint8_t s[256];
    uint8_t i, j;
};

void SetKey(State* state, const void* key, size_t keyLength);
// XORs length bytes of in with the keystream into out (may be the same).
void Crypt(State* state, const void* in, void* out, size_t length);

}  // namespace Kobrinth::RC4
