/*
 * Helpers for zero-terminated text that accept null pointers, followed by a few on string_view.
 * The pointer searches for characters, substrings and words share private scanning templates and
 * functions; the public variants only choose the comparison, so exact and case-blind versions
 * behave alike at the edges. A limit n counts bytes from the start of the text, and an earlier
 * terminator ends the scan. Formatting passes its format through Replace, which itself runs on the
 * substring searches. Nothing here keeps state between calls.
 */
#include "core/String.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace Kobrinth::String {

namespace {

constexpr int32_t kUnbounded = 0x7fffffff;

// The cast keeps bytes above 0x7f from arriving as negative values, for which toupper is
// undefined.
inline int Upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }
inline int Lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }
inline bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of str within its first n bytes.
inline int32_t BoundedLength(const char* str, int32_t n) {
    // Reads no further than n, so an unterminated buffer is allowed. n must not be negative: the
    // cast would make it huge.
    const void* end = std::memchr(str, 0, static_cast<size_t>(n));
    return end ? static_cast<int32_t>(static_cast<const char*>(end) - str) : n;
}

using CompareFn = int (*)(const char*, const char*, size_t);

const char* FindWith(const char* haystack, const char* needle, int32_t n, CompareFn cmp) {
    if (!haystack || !needle) return nullptr;
    const size_t len = std::strlen(needle);
    // An empty needle matches at the start, whatever n is.
    if (len == 0) return haystack;
    // A hit must lie wholly within n bytes: n 10 and a needle of 4 leave 7 starts, 0 to 6. The sum
    // is 64-bit because kUnbounded + 1 does not fit in int32_t.
    const int64_t starts = static_cast<int64_t>(n) + 1 - static_cast<int64_t>(len);
    for (int64_t i = 0; i < starts; ++i) {
        if (haystack[i] == 0) break;
        if (cmp(haystack + i, needle, len) == 0) return haystack + i;
    }
    return nullptr;
}

const char* FindLastWith(const char* haystack, const char* needle, int32_t n, CompareFn cmp) {
    if (!haystack || !needle || n < 0) return nullptr;
    const int64_t len = static_cast<int64_t>(std::strlen(needle));
    const int64_t m = BoundedLength(haystack, n);
    if (m < len) return nullptr;
    // Starts at the last place where the needle fits: "abcabc" and "bc" begin at 6 - 2 = 4. An
    // empty needle is therefore found at the end of the text.
    for (int64_t i = m - len; i >= 0; --i) {
        if (cmp(haystack + i, needle, static_cast<size_t>(len)) == 0) return haystack + i;
    }
    return nullptr;
}

const char* FindWordWith(const char* haystack, const char* needle, int32_t n, CompareFn cmp) {
    if (!haystack || !needle) return nullptr;
    const size_t len = std::strlen(needle);
    const char* from = haystack;
    for (;;) {
        const int64_t left = static_cast<int64_t>(n) - (from - haystack);
        if (left < 0) return nullptr;
        const char* hit = FindWith(from, needle, static_cast<int32_t>(left), cmp);
        if (!hit) return nullptr;
        // Compared with haystack, not from: after a rejected hit the character before the new
        // start still counts. In "concat cat" the "cat" at 3 is refused for its 'n' and the one at
        // 7 is returned.
        const bool before = hit > haystack && IsWordChar(hit[-1]);
        const bool after = hit[len] != 0 && IsWordChar(hit[len]);
        if (!before && !after) return hit;
        // Only an empty needle can hit the terminator; going on would step past the text.
        if (hit[0] == 0) return nullptr;
        // Moves one character, not the needle's length, so overlapping occurrences are tried too.
        from = hit + 1;
    }
}

int CaseCompare(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

template <typename Same>
const char* FindCharWith(const char* str, char ch, int32_t n, bool last, Same same) {
    // Searching for the zero character finds nothing, unlike strchr, which would return the
    // terminator.
    if (!str || ch == 0 || n <= 0) return nullptr;
    const char* hit = nullptr;
    for (int32_t i = 0; i < n && str[i] != 0; ++i) {
        if (same(str[i], ch)) {
            hit = str + i;
            if (!last) break;
        }
    }
    return hit;
}

// Walks text and pattern in step and must use up both. At a '*' it calls itself for the rest of
// the pattern at each possible position, so the depth grows with the groups of stars.
bool MatchFrom(const char* s, const char* p) {
    for (;;) {
        char pc = *p;
        if (pc == 0) return *s == 0;
        if (pc == '*') {
            while (*p == '*') ++p;
            if (*p == 0) return true;
            // A plain character after the stars lets the scan jump to its first occurrence. '?'
            // and '\' do not stand for themselves, so they get no such jump.
            if (*p != '?' && *p != '\\') {
                const int want = Lower(*p);
                while (*s != 0 && Lower(*s) != want) ++s;
                if (*s == 0) return false;
            }
            // The rest of the pattern is not empty and does not begin with a star, so it needs at
            // least one character and the terminator need not be tried.
            for (; *s != 0; ++s) {
                if (MatchFrom(s, p)) return true;
            }
            return false;
        }
        if (pc == '?') {
            if (*s == 0) return false;
            ++s;
            ++p;
            continue;
        }
        // The escaped character is compared literally; a backslash that ends the pattern stands
        // for itself.
        if (pc == '\\' && p[1] != 0) pc = *++p;
        if (*s == 0 || Lower(*s) != Lower(pc)) return false;
        ++s;
        ++p;
    }
}

}  // namespace

int32_t Length(const char* str) { return str ? static_cast<int32_t>(std::strlen(str)) : 0; }

// size is the whole buffer with its terminator: "hello" into 4 bytes stores "hel" and returns 3,
// the stored length rather than the source's.
int32_t Copy(char* dst, const char* src, int32_t size) {
    if (!dst || size <= 0) return 0;
    if (!src) {
        dst[0] = 0;
        return 0;
    }
    const int32_t n = BoundedLength(src, size - 1);
    // memmove allows src and dst to overlap.
    std::memmove(dst, src, static_cast<size_t>(n));
    dst[n] = 0;
    return n;
}

int32_t Append(char* dst, const char* src, int32_t size) {
    if (!dst || size <= 0) return 0;
    const int32_t have = BoundedLength(dst, size);
    // No terminator within size: dst stays as it is. A completed append returns at most size - 1,
    // so size marks this case.
    if (have == size) return size;
    if (!src) return have;
    return have + Copy(dst + have, src, size - have);
}

// The caller owns the block and releases it with std::free. Null comes back for a null source or
// when malloc fails.
char* Duplicate(const char* str) {
    if (!str) return nullptr;
    const size_t n = std::strlen(str) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, str, n);
    return copy;
}

// Returns the length the whole text would have, so a result of size or more means it was cut;
// negative means the formatting failed.
int32_t VFormat(char* dst, int32_t size, const char* format, va_list args) {
    if (!format) {
        if (dst && size >= 1) dst[0] = 0;
        return 0;
    }
    // The Windows-style 64-bit length modifier is rewritten for the C library.
    char rewritten[2048];
    // "%I64d" becomes "%lld". The whole-word option must stay off, since the conversion letter
    // directly after the 4 would rule out the match. The rewritten format is held to 2047
    // characters.
    Replace(format, rewritten, sizeof rewritten, "%I64", "%ll", true, false);
    if (!dst || size <= 0) {
        // Measuring uses a copy, so the caller can still pass args to the real call.
        va_list copy;
        va_copy(copy, args);
        const int count = std::vsnprintf(nullptr, 0, rewritten, copy);
        va_end(copy);
        return count;
    }
    const int count = std::vsnprintf(dst, static_cast<size_t>(size), rewritten, args);
    if (count < 0) dst[0] = 0;
    dst[size - 1] = 0;
    return count;
}

int32_t Printf(char* dst, int32_t size, const char* format, ...) {
    // Without a buffer this returns 0 and does not measure as VFormat does.
    if (!dst || size <= 0) return 0;
    if (!format) {
        dst[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int32_t count = VFormat(dst, size, format, args);
    va_end(args);
    return count;
}

int32_t Format(char* dst, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // dst must have room for 1024 bytes; use Printf for a smaller buffer.
    const int32_t count = VFormat(dst, 1024, format, args);
    va_end(args);
    return count;
}

// Returns dst when something was replaced and src when nothing was, though dst then holds a copy.
// The pointer thus tells the two cases apart.
const char* Replace(const char* src, char* dst, int32_t dstSize, const char* find, const char* replaceWith,
                    bool caseSensitive, bool wholeWord) {
    if (!src || !dst) return src;
    if (!find) find = "";
    if (!replaceWith) replaceWith = "";
    const size_t findLen = std::strlen(find);
    const char* (*search)(const char*, const char*, int32_t) =
        wholeWord ? (caseSensitive ? FindWord : FindWordNoCase) : (caseSensitive ? Find : FindNoCase);
    // An empty find would match without moving forward, so it counts as not found.
    const char* hit = findLen ? search(src, find, kUnbounded) : nullptr;
    if (!hit) {
        Copy(dst, src, dstSize);
        return src;
    }
    // Every piece is written bounded by the room that is left, so the result
    // is the replaced text cut at dstSize-1 and always terminated.
    char* out = dst;
    int32_t left = dstSize;
    // With dstSize 5 and "-" replaced by "+++" in "a-b", "a" leaves 4, "+++" leaves 1, and the
    // loop below stops with "a+++".
    auto put = [&](const char* piece, size_t n) {
        if (left <= 0) return;
        const size_t room = static_cast<size_t>(left - 1);
        const size_t take = n < room ? n : room;
        std::memmove(out, piece, take);
        out += take;
        *out = 0;
        left -= static_cast<int32_t>(take);
    };
    const size_t replaceLen = std::strlen(replaceWith);
    const char* pos = src;
    if (left > 0) *out = 0;
    while (hit) {
        put(pos, static_cast<size_t>(hit - pos));
        put(replaceWith, replaceLen);
        pos = hit + findLen;
        if (left <= 1) return dst;
        // Goes on behind the match in src, so inserted text is not searched and a replacement may
        // contain find.
        hit = search(pos, find, kUnbounded);
    }
    put(pos, std::strlen(pos));
    return dst;
}

// Null equals nothing here, not even another null, whereas Compare gives 0 for two nulls.
bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool EqualNoCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool EqualN(const char* a, const char* b, int32_t n) {
    // A limit of 0 or less compares no characters, so two non-null texts count as equal.
    return a && b && (n <= 0 || std::strncmp(a, b, static_cast<size_t>(n)) == 0);
}
bool EqualNoCaseN(const char* a, const char* b, int32_t n) {
    return a && b && (n <= 0 || strncasecmp(a, b, static_cast<size_t>(n)) == 0);
}

namespace {
inline int Sign(int v) { return (v > 0) - (v < 0); }
// Null sorts before any text, and fn runs only when both pointers are set. Sign reduces its result
// to -1, 0 or 1.
template <typename Fn>
int NullOrdered(const char* a, const char* b, Fn fn) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return Sign(fn());
}
}  // namespace

int Compare(const char* a, const char* b) {
    return NullOrdered(a, b, [&] { return std::strcmp(a, b); });
}
int CompareNoCase(const char* a, const char* b) {
    return NullOrdered(a, b, [&] { return strcasecmp(a, b); });
}
int CompareN(const char* a, const char* b, int32_t n) {
    return NullOrdered(a, b, [&] { return n <= 0 ? 0 : std::strncmp(a, b, static_cast<size_t>(n)); });
}
int CompareNoCaseN(const char* a, const char* b, int32_t n) {
    return NullOrdered(a, b, [&] { return n <= 0 ? 0 : strncasecmp(a, b, static_cast<size_t>(n)); });
}
// Letter case only breaks ties: "aB" sorts before "ac", while "abc" against "aBc" gives 1 because
// 'b' (98) is above 'B' (66).
int CompareNoCaseStable(const char* a, const char* b, int32_t n) {
    return NullOrdered(a, b, [&] {
        int firstCaseDiff = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int ua = Upper(a[i]), ub = Upper(b[i]);
            if (ua != ub) return ua - ub;
            if (firstCaseDiff == 0 && a[i] != b[i])
                firstCaseDiff = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
            // The upper-cased bytes are equal here, so b ends at this place too.
            if (a[i] == 0) break;
        }
        return firstCaseDiff;
    });
}

void ToUpper(char* str) {
    if (!str) return;
    for (; *str; ++str) *str = static_cast<char>(Upper(*str));
}

const char* FindChar(const char* str, char ch, int32_t n) {
    return FindCharWith(str, ch, n, false, [](char a, char b) { return a == b; });
}
const char* FindLastChar(const char* str, char ch, int32_t n) {
    return FindCharWith(str, ch, n, true, [](char a, char b) { return a == b; });
}
const char* FindCharNoCase(const char* str, char ch, int32_t n) {
    return FindCharWith(str, ch, n, false, [](char a, char b) { return Upper(a) == Upper(b); });
}
const char* FindLastCharNoCase(const char* str, char ch, int32_t n) {
    return FindCharWith(str, ch, n, true, [](char a, char b) { return Upper(a) == Upper(b); });
}

const char* Find(const char* haystack, const char* needle, int32_t n) {
    return FindWith(haystack, needle, n, std::strncmp);
}
const char* FindNoCase(const char* haystack, const char* needle, int32_t n) {
    return FindWith(haystack, needle, n, CaseCompare);
}
const char* FindLast(const char* haystack, const char* needle, int32_t n) {
    return FindLastWith(haystack, needle, n, std::strncmp);
}
const char* FindLastNoCase(const char* haystack, const char* needle, int32_t n) {
    return FindLastWith(haystack, needle, n, CaseCompare);
}
const char* FindWord(const char* haystack, const char* needle, int32_t n) {
    return FindWordWith(haystack, needle, n, std::strncmp);
}
const char* FindWordNoCase(const char* haystack, const char* needle, int32_t n) {
    return FindWordWith(haystack, needle, n, CaseCompare);
}

const char* FindSeparator(const char* str, int32_t n) {
    if (!str) return nullptr;
    for (int32_t i = 0; i < n && str[i] != 0; ++i) {
        if (IsSeparator(str[i])) return str + i;
    }
    return nullptr;
}

const char* FindLastSeparator(const char* str, int32_t n) {
    if (!str) return nullptr;
    const char* hit = nullptr;
    for (int32_t i = 0; i < n && str[i] != 0; ++i) {
        if (IsSeparator(str[i])) hit = str + i;
    }
    return hit;
}

const char* FindAnyOf(const char* str, const char* set, int32_t n) {
    if (!str || !set || set[0] == 0 || n < 1) return nullptr;
    // The test for zero is needed: strchr would find the terminator of set and report the end of
    // str as a hit.
    for (int32_t i = 0; i < n && str[i] != 0; ++i) {
        if (std::strchr(set, str[i])) return str + i;
    }
    return nullptr;
}

const char* SkipAnyOf(const char* str, const char* set, int32_t n) {
    if (!str || !set || set[0] == 0) return str;
    for (int32_t i = 0; i < n && str[i] != 0; ++i) {
        if (!std::strchr(set, str[i])) return str + i;
    }
    return str;
}

// A separator discards earlier dots, so "a.b/c" has no extension and "x.tar.gz" gives ".gz".
// Without one the result points at the terminator, not null.
const char* FindExtension(const char* path) {
    if (!path) return "";
    const char* dot = nullptr;
    const char* p = path;
    for (; *p; ++p) {
        if (*p == '.')
            dot = p;
        else if (IsSeparator(*p))
            dot = nullptr;
    }
    return dot ? dot : p;
}

const char* GetExtension(const char* path) {
    const char* dot = FindExtension(path);
    // FindExtension does not return null, so this read is valid; a name ending in a dot gives "".
    return *dot == '.' ? dot + 1 : dot;
}

bool WildcardMatch(const char* str, const char* pattern) { return MatchFrom(str ? str : "", pattern ? pattern : ""); }

void FillPattern(void* dst, int32_t n, const void* pattern, int32_t patternLength) {
    if (!dst || n <= 0 || !pattern || patternLength <= 0) return;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* p = static_cast<const unsigned char*>(pattern);
    // The pattern restarts when used up: "ab" over 5 bytes gives "ababa", with no terminator
    // added.
    for (int32_t i = 0; i < n; ++i) d[i] = p[i % patternLength];
}

bool HasReservedChar(const char* name) { return name && std::strpbrk(name, "/:><|?\"*") != nullptr; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds only A to Z, so unlike the pointer version the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    // An empty word is found in any text, even an empty one, because position 0 is always tried.
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (EqualNoCase(text.substr(at, word.size()), word)) return true;
    }
    return false;
}

bool HasControlCharacters(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Adds to out without clearing it: "a,,b," split at ',' appends "a" and "b".
void AppendNonEmptyPieces(std::string_view text, char separator, std::vector<std::string>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        // After the last piece this is size + 1, which ends the loop.
        start = end + 1;
    }
}

}  // namespace Kobrinth::String
