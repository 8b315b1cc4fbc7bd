/*
 * Keeps flags as bits in a byte block that is either allocated here or lent by the caller. Release
 * ends both kinds through the stored callback, so the code that reads and writes bits need not
 * know who owns the memory. The single-bit calls share one range check, which also covers a null
 * array and one left empty by a failed allocation. The Init forms overwrite the fields without
 * releasing earlier storage, so an array in use has to be released first.
 */
#include "core/BitArray.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace Kobrinth {

namespace {
void FreeData(void* context) { std::free(context); }
// Widened to 64 bits because adding 7 to a count near the int32_t maximum would overflow.
inline int32_t BytesFor(int32_t bits) {
    return bits > 0 ? static_cast<int32_t>((static_cast<int64_t>(bits) + 7) / 8) : 0;
}
inline bool InRange(const BitArray* a, int32_t i) { return a && a->data && i >= 0 && i < a->bits; }
}  // namespace

void BitArray::Init(BitArray* array, int32_t bits) {
    const int32_t n = BytesFor(bits);
    auto* data = static_cast<uint8_t*>(n ? std::calloc(static_cast<size_t>(n), 1) : nullptr);
    array->data = data;
    array->bits = data ? bits : 0;
    array->bytes = data ? n : 0;
    array->releaseContext = data;
    array->release = FreeData;
}

void BitArray::InitCopy(BitArray* array, const void* source, int32_t bits) {
    Init(array, bits);
    // Whole bytes are copied: for 10 bits, source must hold 2 bytes. A null source leaves the data
    // zeroed.
    if (array->data && source) std::memcpy(array->data, source, static_cast<size_t>(array->bytes));
}

void BitArray::InitExternal(BitArray* array, void* data, int32_t bits, void* context, ReleaseFunction release) {
    array->data = static_cast<uint8_t*>(data);
    array->bits = bits > 0 ? bits : 0;
    array->bytes = BytesFor(bits);
    array->releaseContext = context;
    array->release = release;
}

void BitArray::Release(BitArray* array) {
    if (!array) return;
    if (array->release) array->release(array->releaseContext);
    array->data = nullptr;
    array->bits = array->bytes = 0;
    array->releaseContext = nullptr;
    // With the callback cleared, a second Release does nothing.
    array->release = nullptr;
}

void* BitArray::Allocate(int32_t size, uint32_t zero) {
    if (size < 0) return nullptr;
    const size_t n = static_cast<size_t>(size);
    // A size of 0 still asks for one byte, so null means a negative size or a failed allocation.
    return (zero & 1) ? std::calloc(n ? n : 1, 1) : std::malloc(n ? n : 1);
}

void BitArray::Set(BitArray* array, int32_t i) {
    if (InRange(array, i)) array->data[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

void BitArray::Clear(BitArray* array, int32_t i) {
    if (InRange(array, i)) array->data[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
}

bool BitArray::Test(const BitArray* array, int32_t i) {
    return InRange(array, i) && (array->data[i >> 3] >> (i & 7)) & 1u;
}

void BitArray::ClearAll(BitArray* array) {
    if (array && array->data) std::memset(array->data, 0, static_cast<size_t>(array->bytes));
}

uint64_t BitArray::CountSet(const BitArray* array) {
    if (!array || !array->data) return 0;
    uint64_t count = 0;
    for (int32_t i = 0; i < array->bytes; ++i) count += static_cast<uint64_t>(std::popcount(array->data[i]));
    return count;
}

void BitArray::ByteSpan(const BitArray* array, int32_t firstBit, int32_t lastBit, uint8_t** firstByte,
                        int32_t* byteCount) {
    // Bits 5 to 17 start in byte 0 and end in byte 2, which gives a count of 3. The indices are
    // not checked against the array.
    const int32_t first = firstBit >> 3;
    if (firstByte) *firstByte = array && array->data ? array->data + first : nullptr;
    if (byteCount) *byteCount = lastBit >= firstBit ? (lastBit >> 3) - first + 1 : 0;
}

bool BitArray::AllSetUpTo(const BitArray* array, int32_t n) {
    if (!InRange(array, n)) return false;
    const uint8_t* p = array->data;
    // For n = 84, count is 85: one 64-bit group, then two whole bytes, then 5 bits under the mask
    // 0x1F. The range check on n keeps these reads inside the data.
    const int64_t count = static_cast<int64_t>(n) + 1;
    const int64_t groups = count / 64;
    for (int64_t g = 0; g < groups; ++g, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word != ~uint64_t{0}) return false;
    }
    int64_t rest = count % 64;
    for (; rest >= 8; rest -= 8, ++p) {
        if (*p != 0xFF) return false;
    }
    if (rest > 0) {
        const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        if ((*p & mask) != mask) return false;
    }
    return true;
}

}  // namespace Kobrinth
