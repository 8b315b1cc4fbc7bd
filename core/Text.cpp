#include "core/Text.h"

namespace Kobrinth::Unicode {

int32_t UTF8SequenceLength(uint32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

int32_t EncodeUTF8Char(uint32_t cp, char* dst, int32_t room) {
    const int32_t n = UTF8SequenceLength(cp);
    if (!dst || room < n) return 0;
    auto* d = reinterpret_cast<unsigned char*>(dst);
    switch (n) {
        case 1:
            d[0] = static_cast<unsigned char>(cp);
            break;
        case 2:
            d[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            d[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            d[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            d[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            d[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        default:
            d[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 0x07));
            d[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            d[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            d[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
    }
    return n;
}

int32_t DecodeUTF8Char(const char* src, int32_t available, uint32_t* codePoint) {
    uint32_t dummy;
    if (!codePoint) codePoint = &dummy;
    *codePoint = 0;
    if (!src || available < 1 || src[0] == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    *codePoint = s[0];
    int32_t n;
    uint32_t cp;
    if (s[0] < 0x80) return 1;
    if ((s[0] & 0xE0) == 0xC0) { n = 2; cp = s[0] & 0x1Fu; }
    else if ((s[0] & 0xF0) == 0xE0) { n = 3; cp = s[0] & 0x0Fu; }
    else if ((s[0] & 0xF8) == 0xF0) { n = 4; cp = s[0] & 0x07u; }
    else return 0;
    if (available < n) return 0;
    for (int32_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    *codePoint = cp;
    return n;
}

int32_t CountUTF8Chars(const char* text) {
    if (!text) return 0;
    int32_t count = 0;
    for (; *text; ++text) {
        if ((static_cast<unsigned char>(*text) & 0xC0) != 0x80) ++count;
    }
    return count;
}

int32_t ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src, int32_t srcCount,
                           int32_t* bytesWritten, int32_t* unitsConsumed) {
    int32_t written = 0;
    int32_t consumed = 0;
    int32_t result = -1;
    if (!dst || dstSize < 0) dstSize = 0;
    if (src && srcCount != 0) {
        for (;;) {
            if (srcCount >= 0 && consumed >= srcCount) {
                result = -1;
                break;
            }
            uint32_t cp = src[consumed];
            int32_t units = 1;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (srcCount >= 0 && consumed + 1 >= srcCount) {
                    result = -1;
                    break;
                }
                const uint32_t low = src[consumed + 1];
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    units = 2;
                }
            }
            const int32_t n = UTF8SequenceLength(cp);
            if (dstSize - written < n) {
                result = n;
                break;
            }
            EncodeUTF8Char(cp, dst + written, n);
            written += n;
            consumed += units;
            if (cp == 0) {
                result = 0;
                break;
            }
        }
    }
    // A caller that prints what it got must not read past the text.
    if (result != 0 && written < dstSize) dst[written] = 0;
    if (bytesWritten) *bytesWritten = written;
    if (unitsConsumed) *unitsConsumed = consumed;
    return result;
}

}  // namespace Kobrinth::Unicode
