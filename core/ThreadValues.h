#pragma once
// The archive library's two per-thread values, kept in core thread-local
// slots: a signed 32-bit integer (four bytes allocated on a thread's first
// use) and a one-byte flag (false when first made).  Both are freed when
// their thread ends.  The core's start-up makes the starting thread's
// integer and sets it to 0; what the values mean belongs to the archive
// library.

#include <cstdint>

namespace Kobrinth::Vexpak {

struct ThreadValues {
    // This thread's integer / flag, made on first use; null only when the
    // system refuses a thread-local slot or memory.
    static int32_t* Integer();
    static uint8_t* Flag();
};

}  // namespace Kobrinth::Vexpak
