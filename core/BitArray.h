#pragma once
// Bit arrays over a byte block: bit i is bit i % 8 of byte i / 8 (least
// significant first). Only the Init forms allocate; nothing blocks. Bit
// indices outside the array are ignored (Test and AllSetUpTo give false).

#include <cstdint>

namespace Kobrinth {

struct BitArray {
    using ReleaseFunction = void (*)(void* context);

    uint8_t* data = nullptr;
    int32_t bits = 0;
    int32_t bytes = 0;  // (bits + 7) / 8
    void* releaseContext = nullptr;
    ReleaseFunction release = nullptr;

    // Zeroed data of (bits + 7) / 8 bytes, freed by Release. When the
    // allocator fails, the array is left empty (0 bits).
    static void Init(BitArray* array, int32_t bits);
    // data = a copy of the first (bits + 7) / 8 bytes of source.
    static void InitCopy(BitArray* array, const void* source, int32_t bits);
    // Uses caller storage; Release calls release(context) (null: nothing).
    static void InitExternal(BitArray* array, void* data, int32_t bits, void* context, ReleaseFunction release);
    static void Release(BitArray* array);
    // The system allocator's block, zeroed when bit 0 of zero is set.
    static void* Allocate(int32_t size, uint32_t zero);

    static void Set(BitArray* array, int32_t i);
    static void Clear(BitArray* array, int32_t i);
    static bool Test(const BitArray* array, int32_t i);
    static void ClearAll(BitArray* array);
    static uint64_t CountSet(const BitArray* array);
    // The byte holding firstBit and the number of bytes up to the one
    // holding lastBit.
    static void ByteSpan(const BitArray* array, int32_t firstBit, int32_t lastBit, uint8_t** firstByte,
                         int32_t* byteCount);
    // True when bits 0 to n inclusive are all set.
    static bool AllSetUpTo(const BitArray* array, int32_t n);
};

}  // namespace Kobrinth
