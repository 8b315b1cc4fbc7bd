#pragma once
// The kernel's random number source.
//
// Blocks only until the kernel's pool has been seeded once after boot; an
// interrupted call is retried. Never logs.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::Platform {

// Fills out[0, size) with random bytes from the kernel and returns how many
// it filled: less than `size` only when the kernel refused (no such call,
// or an error other than an interruption), with errno set to its reason.
size_t FillFromSystemRandom(uint8_t* out, size_t size);

}  // namespace Kobrinth::Platform
