/*
 * Edits paths in caller-owned, size-bounded buffers and keeps a process-wide list of source-tree
 * prefixes. Join chains the other buffer functions: copy, add a separator, append, then normalize
 * in place; JoinPath works on its own std::string. AddSourceRoot and StripSourceRoot share one
 * pool under one mutex, so a prefix has to be added before it can be stripped, and nothing here
 * removes one again.
 */
#include "core/Path.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "core/String.h"

namespace Kobrinth {

namespace {
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }
}  // namespace

char* Posix::MakeNativePath(const char* src, char* dst, int32_t size) {
    if (!dst || size < 1) return dst;
    if (!src) src = "";
    int32_t i = 0;
    for (; i < size - 1 && src[i] != 0; ++i) dst[i] = src[i] == '\\' ? '/' : src[i];
    dst[i] = 0;
    return dst;
}

char Path::GetSeparator(const char* path) {
    const char* sep = String::FindSeparator(path, 0x7fffffff);
    return sep ? *sep : '/';
}

const char* Path::GetFileName(const char* path) {
    if (!path) return "";
    const char* sep = String::FindLastSeparator(path, 0x7fffffff);
    return sep ? sep + 1 : path;
}

void Path::AddTrailingSeparator(char* path, int32_t size, char separator) {
    if (!path) return;
    if (size < 2) return;
    // Settled first because the comparison below needs the real character: for "a\b" a 0 becomes
    // '\'.
    if (separator == 0) separator = GetSeparator(path);
    const void* end = std::memchr(path, 0, static_cast<size_t>(size));
    // An unterminated buffer is treated as full.
    const int32_t length = end ? static_cast<int32_t>(static_cast<const char*>(end) - path) : size;
    if (length > 0 && path[length - 1] == separator && length < size) return;
    int32_t at;
    if (length > 0 && IsSeparator(path[length - 1])) {
        at = length - 1 < size - 2 ? length - 1 : size - 2;
    } else {
        // The cap at size - 2 leaves room for separator and terminator: "abc" in a 4-byte buffer
        // has length 3, so at is 2 and the result is "ab/".
        at = length < size - 2 ? length : size - 2;
    }
    path[at] = separator;
    path[at + 1] = 0;
}

void Path::StripTrailingSeparator(char* path) {
    if (!path) return;
    const size_t n = std::strlen(path);
    if (n > 0 && IsSeparator(path[n - 1])) path[n - 1] = 0;
}

void Path::NormalizeSeparators(const char* src, char* dst, int32_t size) {
    if (!dst || size < 1) return;
    if (!src) src = "";
    // Stays 0 until the first separator sets it, so "a\b/c" becomes "a\b\c". Each character is
    // written at the index it was read from, which is why src and dst may be the same buffer.
    char kind = 0;
    int32_t i = 0;
    for (; i < size - 1 && src[i] != 0; ++i) {
        char c = src[i];
        if (IsSeparator(c)) {
            if (kind == 0) kind = c;
            c = kind;
        }
        dst[i] = c;
    }
    dst[i] = 0;
}

void Path::Join(char* dst, int32_t dstSize, const char* base, const char* relative) {
    if (!dst || dstSize < 1) return;
    String::Copy(dst, base, dstSize);
    // An empty base gets no separator; with one, a relative path would turn into an absolute one.
    if (dst[0] != 0) AddTrailingSeparator(dst, dstSize, 0);
    if (relative) {
        while (IsSeparator(*relative)) ++relative;
        String::Append(dst, relative, dstSize);
    }
    NormalizeSeparators(dst, dst, dstSize);
}

std::string Path::JoinPath(std::string_view base, std::string_view relative, std::string_view separators) {
    // npos means relative is empty or nothing but separators; it is then dropped whole, so "a" and
    // "//" give "a/".
    const size_t skip = relative.find_first_not_of(separators);
    relative.remove_prefix(skip == std::string_view::npos ? relative.size() : skip);
    std::string out;
    out.reserve(base.size() + 1 + relative.size());
    out.append(base);
    if (!out.empty() && separators.find(out.back()) == std::string_view::npos) out += '/';
    out.append(relative);
    return out;
}

void Path::Split(const char* path, char* dirBuf, int32_t dirSize, char* nameBuf, int32_t nameSize) {
    if (!path) {
        String::Copy(dirBuf, "", dirSize);
        String::Copy(nameBuf, "", nameSize);
        return;
    }
    const char* name = GetFileName(path);
    const int64_t dirLength = name - path;
    if (dirBuf && dirSize > 0) {
        const int64_t take = dirLength < dirSize - 1 ? dirLength : dirSize - 1;
        std::memmove(dirBuf, path, static_cast<size_t>(take));
        dirBuf[take] = 0;
    }
    String::Copy(nameBuf, name, nameSize);
}

namespace {

// Zero-separated prefixes, one after another.
struct SourceRoots {
    std::mutex mutex;
    char pool[1024] = {};
    // Bytes taken, terminators included: the next prefix is written here and both walks stop here.
    size_t used = 0;
};

SourceRoots& Roots() {
    static SourceRoots roots;
    return roots;
}

inline bool SameFolded(char a, char b) {
    if (IsSeparator(a) && IsSeparator(b)) return true;
    // toupper is undefined for negative values other than EOF, hence the casts.
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

}  // namespace

bool Path::AddSourceRoot(const char* relativeTail, const char* path) {
    if (!relativeTail || !path || relativeTail[0] == 0) return false;
    std::string absolute;
    if (!IsSeparator(path[0])) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) {
            absolute = cwd;
            absolute += '/';
        }
    }
    absolute += path;
    const size_t tail = std::strlen(relativeTail);
    if (absolute.size() < tail) return false;
    // For "/src/tree/core/Path.cpp" and "core/Path.cpp" this is 23 - 13 = 10, the length of
    // "/src/tree/".
    const size_t lead = absolute.size() - tail;
    for (size_t i = 0; i < tail; ++i) {
        if (!SameFolded(absolute[lead + i], relativeTail[i])) return false;
    }
    // An empty prefix would match any file and end the search in StripSourceRoot early.
    if (lead == 0) return false;
    SourceRoots& roots = Roots();
    std::lock_guard<std::mutex> hold(roots.mutex);
    for (size_t at = 0; at < roots.used; at += std::strlen(roots.pool + at) + 1) {
        if (std::strlen(roots.pool + at) == lead && strncasecmp(roots.pool + at, absolute.c_str(), lead) == 0)
            return true;
    }
    // The extra byte is the terminator; a prefix that does not fit leaves the pool unchanged.
    if (roots.used + lead + 1 > sizeof roots.pool) return false;
    std::memcpy(roots.pool + roots.used, absolute.data(), lead);
    roots.pool[roots.used + lead] = 0;
    roots.used += lead + 1;
    return true;
}

const char* Path::StripSourceRoot(const char* file) {
    if (!file) return "";
    SourceRoots& roots = Roots();
    std::lock_guard<std::mutex> hold(roots.mutex);
    for (size_t at = 0; at < roots.used; at += std::strlen(roots.pool + at) + 1) {
        const char* prefix = roots.pool + at;
        const size_t n = std::strlen(prefix);
        size_t i = 0;
        while (i < n && file[i] != 0 && SameFolded(file[i], prefix[i])) ++i;
        // The whole prefix matched. The result points into the caller's own text, and the prefix
        // added first wins.
        if (i == n) return file + n;
    }
    return file;
}

}  // namespace Kobrinth
