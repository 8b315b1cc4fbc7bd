/*
 * Converts text between UTF-8 and UTF-16, measures and shortens it, and keeps a UTF-16 copy in a
 * holder with inline room for short text. Both converters run through the Convert template and
 * differ only in the decode, width and put steps they pass in. UTF-8 input is stepped through by
 * NextUTF8 in measuring, converting and shortening alike, so a malformed byte counts the same in
 * each. WideSmallString::Assign depends on that: it measures first, picks its storage from the
 * result and then converts.
 */
#include "core/Text.h"

#include <cstdlib>
#include <cstring>

namespace Kobrinth::Unicode {

namespace {

// One character of UTF-8 at src (within left bytes, -1 unbounded): its code
// point and byte length; a malformed byte is U+FFFD of length 1.
inline int32_t NextUTF8(const char* src, int64_t left, uint32_t* cp) {
    // Unbounded text also gets a window of 4 bytes; the decoder still stops at a terminator inside
    // it, because 0 is no continuation byte. Callers must handle the terminator themselves, since
    // here it would come out as U+FFFD.
    const int32_t avail = left < 0 || left > 4 ? 4 : static_cast<int32_t>(left);
    int32_t n = DecodeUTF8Char(src, avail, cp);
    if (n == 0) {
        *cp = 0xFFFD;
        // Stepping a single byte guarantees progress and lets decoding pick up again at the next
        // valid lead byte.
        n = 1;
    }
    return n;
}

inline int32_t UTF16Units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

inline bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// Each half carries 10 bits above 0x10000: D83D and DE00 give 0xF400 + 0x200 + 0x10000 = 0x1F600.
inline uint32_t JoinSurrogates(uint32_t high, uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The loop both converters share. decode(at, &cp) reads the character at
// input position at and returns the input units it takes (0: the input ends
// inside it); width(cp) is the output units it needs; put(out, cp, width)
// writes them. Returns 0 after the terminator, -1 at the end of the input,
// or the units the next character needs when the output is full.
template <typename Out, typename Decode, typename Width, typename Put>
int32_t Convert(Out* dst, int32_t dstSize, bool haveInput, int32_t srcCount, int32_t* unitsWritten,
                int32_t* unitsConsumed, Decode decode, Width width, Put put) {
    int32_t written = 0;
    int32_t consumed = 0;
    int32_t result = -1;
    // No destination is treated as no room, so the first character ends the loop with its width as
    // the result and nothing is written.
    if (!dst || dstSize < 0) dstSize = 0;
    if (haveInput) {
        for (;;) {
            if (srcCount >= 0 && consumed >= srcCount) break;
            uint32_t cp = 0;
            const int32_t taken = decode(consumed, &cp);
            if (taken == 0) break;
            const int32_t need = width(cp);
            // Room is checked for the whole character before anything is written, so output never
            // ends inside one. The consumed count stays in front of it, and a caller can go on
            // from there with a fresh buffer.
            if (dstSize - written < need) {
                result = need;
                break;
            }
            put(dst + written, cp, need);
            written += need;
            consumed += taken;
            // The terminator is converted and counted like any character before the loop ends:
            // unbounded "ab" reports 3 written and 3 consumed.
            if (cp == 0) {
                result = 0;
                break;
            }
        }
    }
    // A caller that prints what it got must not read past the text.
    if (result != 0 && written < dstSize) dst[written] = 0;
    // The count leaves out a terminator added just above. When the output is exactly full none is
    // added, so callers must go by the result and this count.
    if (unitsWritten) *unitsWritten = written;
    if (unitsConsumed) *unitsConsumed = consumed;
    return result;
}

}  // namespace

// A surrogate standing alone falls in the 3-byte range, and 0 takes one byte, which lets Convert
// write the terminator through the same path.
int32_t UTF8SequenceLength(uint32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

// Writes the whole sequence or nothing, and adds no terminator. The lead byte takes the top bits
// and each following byte 6 more: 0x20AC becomes E2 82 AC.
int32_t EncodeUTF8Char(uint32_t cp, char* dst, int32_t room) {
    const int32_t n = UTF8SequenceLength(cp);
    if (!dst || room < n) return 0;
    auto* d = reinterpret_cast<unsigned char*>(dst);
    switch (n) {
        case 1: d[0] = static_cast<unsigned char>(cp); break;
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

// A result of 0 has two forms: the code point is 0 for null, empty or terminated input, and the
// raw first byte when the sequence is malformed or longer than the bytes available.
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
    if ((s[0] & 0xE0) == 0xC0) {
        n = 2;
        cp = s[0] & 0x1Fu;
    } else if ((s[0] & 0xF0) == 0xE0) {
        n = 3;
        cp = s[0] & 0x0Fu;
    } else if ((s[0] & 0xF8) == 0xF0) {
        n = 4;
        cp = s[0] & 0x07u;
    } else
        return 0;
    if (available < n) return 0;
    for (int32_t i = 1; i < n; ++i) {
        // A terminator inside a sequence fails this test, so the loop does not read past the end
        // of the text. Each accepted byte shifts in 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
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
        // Counts the bytes that start a character; a continuation byte adds nothing, even a stray
        // one.
        if ((static_cast<unsigned char>(*text) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// A negative srcCount reads up to and including the terminator. A surrogate without its partner is
// passed on as a 3-byte sequence instead of being replaced.
int32_t ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src, int32_t srcCount, int32_t* bytesWritten,
                           int32_t* unitsConsumed) {
    return Convert(
        dst, dstSize, src && srcCount != 0, srcCount, bytesWritten, unitsConsumed,
        [&](int32_t at, uint32_t* cp) -> int32_t {
            *cp = src[at];
            if (!IsHighSurrogate(*cp)) return 1;
            // A pair cut by the end of the input is left for the next call.
            if (srcCount >= 0 && at + 1 >= srcCount) return 0;
            // Reading one unit ahead is within bounds for unbounded input too, as the current unit
            // is not the terminator and so another must follow.
            const uint32_t low = src[at + 1];
            if (!IsLowSurrogate(low)) return 1;
            *cp = JoinSurrogates(*cp, low);
            return 2;
        },
        UTF8SequenceLength, [](char* out, uint32_t cp, int32_t n) { EncodeUTF8Char(cp, out, n); });
}

// Counts bytes without the terminator and stops at a zero unit even when srcCount reaches further.
// A high surrogate at the end of the input counts as 3 bytes here, whereas the converter leaves it
// unconsumed.
int32_t UTF16ToUTF8Length(const uint16_t* src, int32_t srcCount) {
    if (!src) return 0;
    int64_t total = 0;
    for (int32_t i = 0; srcCount < 0 || i < srcCount; ++i) {
        uint32_t cp = src[i];
        if (cp == 0) break;
        if (IsHighSurrogate(cp) && (srcCount < 0 || i + 1 < srcCount) && IsLowSurrogate(src[i + 1])) {
            cp = JoinSurrogates(cp, src[i + 1]);
            ++i;
        }
        total += UTF8SequenceLength(cp);
    }
    // The sum is kept in 64 bits because one unit can need 3 bytes; a total beyond the int32_t
    // range is reported as its maximum.
    return total > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(total);
}

// Units without the terminator; a malformed byte adds one unit, the U+FFFD the converter will
// write for it.
int32_t UTF8ToUTF16Length(const char* src) {
    if (!src) return 0;
    int64_t total = 0;
    while (*src) {
        uint32_t cp;
        src += NextUTF8(src, -1, &cp);
        total += UTF16Units(cp);
    }
    return total > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(total);
}

int32_t ConvertUTF8ToUTF16(uint16_t* dst, int32_t dstSize, const char* src, int32_t srcCount, int32_t* unitsWritten,
                           int32_t* bytesConsumed) {
    return Convert(
        dst, dstSize, src && srcCount != 0, srcCount, unitsWritten, bytesConsumed,
        [&](int32_t at, uint32_t* cp) -> int32_t {
            *cp = static_cast<unsigned char>(src[at]);
            // The terminator must be returned here: NextUTF8 would turn it into U+FFFD, and
            // Convert would never see the 0 that ends its loop.
            if (*cp == 0) return 1;
            // A sequence cut off by srcCount becomes one U+FFFD per remaining byte; unlike a cut
            // surrogate pair, it is not held back for the next call.
            return NextUTF8(src + at, srcCount < 0 ? -1 : srcCount - at, cp);
        },
        UTF16Units,
        [](uint16_t* out, uint32_t cp, int32_t units) {
            // The reverse of JoinSurrogates: 0x1F600 less 0x10000 is 0xF600, whose upper 10 bits
            // give D83D and lower 10 bits DE00.
            if (units == 2) {
                out[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[0] = static_cast<uint16_t>(cp);
            }
        });
}

// Text over maxChars characters keeps its start and end around three dots. The return value is the
// byte length without the terminator, and dstSize may shorten the text further.
int32_t EllipsizeUTF8(const char* src, char* dst, int32_t dstSize, int32_t maxChars) {
    if (!dst || dstSize < 1) return 0;
    if (!src) src = "";
    const int32_t chars = CountUTF8Chars(src);
    int32_t out = 0;
    // Appends whole characters of [from, to) while they fit.
    auto put = [&](const char* from, const char* to) {
        while (from < to) {
            uint32_t cp;
            const int32_t n = NextUTF8(from, to - from, &cp);
            // One byte is held back for the terminator. The position out is shared by all calls of
            // put, so each piece follows the one before it.
            if (out + n > dstSize - 1) return false;
            std::memcpy(dst + out, from, static_cast<size_t>(n));
            out += n;
            from += n;
        }
        return true;
    };
    auto skipChars = [](const char* p, int32_t count) {
        for (; count > 0 && *p; --count) {
            uint32_t cp;
            p += NextUTF8(p, -1, &cp);
        }
        return p;
    };
    const char* end = src + std::strlen(src);
    if (chars <= maxChars) {
        put(src, end);
    } else {
        // The dots count towards the limit, and the head gets the odd character: 10 letters
        // "abcdefghij" with maxChars 8 keep 5, 3 in front and 2 behind, giving "abc...ij". A limit
        // of 3 or less leaves only the dots.
        const int32_t keep = maxChars > 3 ? maxChars - 3 : 0;
        const int32_t head = (keep + 1) / 2;
        const int32_t tail = keep - head;
        const char* headEnd = skipChars(src, head);
        const char* tailStart = skipChars(src, chars - tail);
        static const char kDots[] = "...";
        // A piece that does not fit stops the ones after it, so the result is a leading part of
        // the full shortened text, without a gap.
        if (put(src, headEnd) && put(kDots, kDots + 3)) put(tailStart, end);
    }
    dst[out] = 0;
    return out;
}

WideSmallString::~WideSmallString() {
    // The inline area is part of the object itself; only a block from malloc may be given to free.
    if (data != inlineArea) std::free(data);
}

// The holder must already be set up, with data pointing at its inline area or at a malloc block,
// because the old storage is released here. Null text is stored as the empty string.
void WideSmallString::Assign(WideSmallString& holder, const char* utf8) {
    const uint32_t need = static_cast<uint32_t>(UTF8ToUTF16Length(utf8)) + 1;
    uint16_t* target = holder.inlineArea;
    uint32_t room = kInlineUnits;
    // The need includes the terminator. If the allocation fails, target and room still describe
    // the inline area, and the text is cut to fit there.
    if (need > kInlineUnits) {
        auto* block = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(need) * sizeof(uint16_t)));
        if (block) {
            target = block;
            room = need;
        }
    }
    int32_t written = 0;
    const int32_t r = ConvertUTF8ToUTF16(target, static_cast<int32_t>(room), utf8 ? utf8 : "", -1, &written);
    // With unbounded input a nonzero result means the room ran out. A surrogate pair may have
    // stopped one unit short of the end, in which case the terminator goes into that free unit.
    if (r != 0) {
        // Cut at the room: keep a terminator as the last unit.
        if (written >= static_cast<int32_t>(room)) written = static_cast<int32_t>(room) - 1;
        target[written] = 0;
        ++written;
    }
    // The old block is released only once the new text is complete. The stored size includes the
    // terminator: "abc" gives 4.
    if (holder.data != holder.inlineArea) std::free(holder.data);
    holder.data = target;
    holder.size = static_cast<uint32_t>(written);
}

}  // namespace Kobrinth::Unicode
