/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. Both
 * directions rest on one alphabet string: encoding indexes it with six-bit values, and decoding
 * looks characters up in a table derived from it at compile time, so the two cannot drift apart.
 * *capacity is the room on entry and the amount produced on return, so a caller has to set it
 * again before the next call.
 */
#include "core/Base64.h"

namespace Kobrinth::Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks a character outside the alphabet and cannot clash with the real values 0 to 63. '='
// is marked this way too, so Decode has to test for padding before it looks up the third and
// fourth characters.
struct ReverseTable {
    uint8_t value[256];
    constexpr ReverseTable() : value() {
        for (auto& v : value) v = 0xFF;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
};
constexpr ReverseTable kReverse;

// The cast keeps characters from 0x80 up from becoming negative indexes where char is signed.
inline uint8_t ValueOf(char c) { return kReverse.value[static_cast<unsigned char>(c)]; }

}  // namespace

bool Encode(char* text, uint32_t* capacity, const void* data, uint32_t length) {
    if (!capacity) return false;
    // Computed in 64 bits because the result can exceed 32; a length that passes the check below
    // is also small enough that i + 3 cannot wrap.
    const uint64_t needed = (static_cast<uint64_t>(length) + 2) / 3 * 4;
    if (*capacity < needed || (!text && needed != 0) || (!data && length != 0)) {
        *capacity = 0;
        return false;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    char* out = text;
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // The bytes 4D 61 6E give v = 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    const uint32_t rest = length - i;
    if (rest == 1) {
        const uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
    }
    *capacity = static_cast<uint32_t>(needed);
    return true;
}

bool Decode(void* bytes, uint32_t* capacity, const char* text, uint32_t length) {
    if (!capacity) return false;
    // Room is required as if there were no padding: "TQ==" needs a capacity of 3 although it
    // yields 1 byte.
    if (length % 4 != 0 || *capacity < static_cast<uint64_t>(length) * 3 / 4 || (!text && length != 0) ||
        (!bytes && length != 0)) {
        *capacity = 0;
        return false;
    }
    auto* out = static_cast<uint8_t*>(bytes);
    uint32_t produced = 0;
    for (uint32_t i = 0; i < length; i += 4) {
        const uint8_t v0 = ValueOf(text[i]);
        const uint8_t v1 = ValueOf(text[i + 1]);
        if (v0 == 0xFF || v1 == 0xFF) {
            *capacity = produced;
            return false;
        }
        if (text[i + 2] == '=') {
            if (text[i + 3] != '=') {
                *capacity = produced;
                return false;
            }
            out[produced++] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
            break;
        }
        const uint8_t v2 = ValueOf(text[i + 2]);
        if (v2 == 0xFF) {
            *capacity = produced;
            return false;
        }
        if (text[i + 3] == '=') {
            out[produced++] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
            out[produced++] = static_cast<uint8_t>((v1 << 4) | (v2 >> 2));
            break;
        }
        const uint8_t v3 = ValueOf(text[i + 3]);
        if (v3 == 0xFF) {
            *capacity = produced;
            return false;
        }
        out[produced++] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
        out[produced++] = static_cast<uint8_t>((v1 << 4) | (v2 >> 2));
        out[produced++] = static_cast<uint8_t>((v2 << 6) | v3);
    }
    *capacity = produced;
    return true;
}

}  // namespace Kobrinth::Base64
