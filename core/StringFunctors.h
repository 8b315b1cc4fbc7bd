#pragma once
// Comparison and hash functors used as keys of the core's maps and hash maps.
// Each takes the strings themselves or pointers to them; null is handled as
// noted per functor. They do not allocate or block.

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/Hash.h"
#include "core/String.h"

namespace Kobrinth::String {

namespace Detail {
// The 32-bit FNV-1a of the core's hashes; null gives the offset basis.
inline uint32_t Fnv1a32(const char* s, bool upper) {
    if (upper) return ::Kobrinth::Hash::FNV1a32NoCase(s, s ? std::strlen(s) : 0);
    return ::Kobrinth::Hash::FNV1a32String(s, ::Kobrinth::Hash::kFNV32Basis);
}
}  // namespace Detail

// strcmp(a, b) < 0; the same pointer is not less; null sorts first.
struct Less {
    bool operator()(const char* a, const char* b) const {
        if (a == b) return false;
        if (!a) return true;
        if (!b) return false;
        return std::strcmp(a, b) < 0;
    }
    bool operator()(const char* const* a, const char* const* b) const { return (*this)(*a, *b); }
};

// strcasecmp(a, b) < 0, with the null rules of Less.
struct LessNoCase {
    bool operator()(const char* a, const char* b) const {
        if (a == b) return false;
        if (!a) return true;
        if (!b) return false;
        return strcasecmp(a, b) < 0;
    }
    bool operator()(const char* const* a, const char* const* b) const { return (*this)(*a, *b); }
};

// Equality for hash maps; false when either side is null.
struct EqualTo {
    bool operator()(const char* a, const char* b) const { return Equal(a, b); }
    bool operator()(const char* const* a, const char* const* b) const { return Equal(*a, *b); }
};
struct EqualToNoCase {
    bool operator()(const char* a, const char* b) const { return EqualNoCase(a, b); }
    bool operator()(const char* const* a, const char* const* b) const { return EqualNoCase(*a, *b); }
};

// 32-bit FNV-1a of the bytes; null or "" gives the offset basis. A plain
// 32-bit key hashes to itself.
struct Hash {
    uint32_t operator()(const char* s) const { return Detail::Fnv1a32(s, false); }
    uint32_t operator()(const char* const* s) const { return Detail::Fnv1a32(*s, false); }
    uint32_t operator()(uint32_t key) const { return key; }
};

// As Hash with every byte upper-cased first.
struct HashNoCase {
    uint32_t operator()(const char* s) const { return Detail::Fnv1a32(s, true); }
    uint32_t operator()(const char* const* s) const { return Detail::Fnv1a32(*s, true); }
    uint32_t operator()(uint32_t key) const { return key; }
};

// (name, number) pairs: strcasecmp of the names, ties (also the same pointer)
// broken by the smaller number; a null name sorts first.
struct PairLessNoCase {
    template <typename Pair>
    bool operator()(const Pair& a, const Pair& b) const {
        int c = 0;
        if (a.first != b.first) {
            if (!a.first)
                c = -1;
            else if (!b.first)
                c = 1;
            else
                c = strcasecmp(a.first, b.first);
        }
        if (c != 0) return c < 0;
        return a.second < b.second;
    }
    template <typename Pair>
    bool operator()(const Pair* a, const Pair* b) const {
        return (*this)(*a, *b);
    }
};

}  // namespace Kobrinth::String
