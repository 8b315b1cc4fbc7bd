#pragma once
// Bounded path functions. Paths are accepted with either separator kind
// ('/' or '\'); MakeNativePath turns every '\' into '/' before a path goes
// to the operating system. Sizes include the terminator; every destination of
// at least one byte ends up terminated; null sources count as "".
// No call blocks; the buffer functions do not allocate and cut silently.

#include <cstdint>
#include <string>
#include <string_view>

namespace Kobrinth::Posix {
// Copies src into dst turning every '\' into '/', at most size-1 characters.
// Null src gives ""; null dst or size below 1 writes nothing. Returns dst.
char* MakeNativePath(const char* src, char* dst, int32_t size);
}  // namespace Kobrinth::Posix

namespace Kobrinth::File {
// The public name of Kobrinth::Posix::MakeNativePath.
inline char* MakeNativePath(const char* src, char* dst, int32_t size) {
    return Kobrinth::Posix::MakeNativePath(src, dst, size);
}
}  // namespace Kobrinth::File

namespace Kobrinth::Path {

// First separator of path; '/' when it has none (or is null).
char GetSeparator(const char* path);

// Pointer just after the last separator (path itself when none; "" for null).
const char* GetFileName(const char* path);

// Makes path (a buffer of size bytes) end in separator. separator 0 means the
// first separator found in path, or '/'. A trailing separator of the other
// kind is replaced; in a full buffer the last character gives way.
void AddTrailingSeparator(char* path, int32_t size, char separator);

// Removes one trailing '/' or '\' in place.
void StripTrailingSeparator(char* path);

// Copies src into dst (may be the same buffer) making every separator the
// kind of the first one in the text.
void NormalizeSeparators(const char* src, char* dst, int32_t size);

// base + separator + relative (without its leading separators), with the
// separators normalised to the first kind in the joined text. "a" and "b"
// give "a/b"; "" and "/b" give "b".
void Join(char* dst, int32_t dstSize, const char* base, const char* relative);

// base + separator + relative (without its leading separators) as a new
// text, for paths the program hands to the system: unlike Join it neither
// cuts nor rewrites a separator, so a '\' inside a name stays. A base that
// already ends with one of `separators` gets no other; an empty base gives
// relative alone. `separators` are the characters that count as one: '/'
// and '\' by default, "/" for names read from the disk, where '\' is an
// ordinary character. "a" and "b" give "a/b"; "a/" and "/b" give "a/b".
std::string JoinPath(std::string_view base, std::string_view relative, std::string_view separators = "/\\");

// Splits after the last separator: dirBuf gets the directory part including
// that separator, nameBuf the rest; either may be null.
void Split(const char* path, char* dirBuf, int32_t dirSize, char* nameBuf, int32_t nameSize);

// Source roots: prefixes that error reports strip from source file names.
// Given the tail of a source file relative to its tree ("core/Path.cpp")
// and that file's path (__FILE__) whose absolute form ends with the tail,
// ignoring case and separator kind, adds the leading part ("/src/tree/") to
// a process-wide 1024-byte pool. False when the path does not end with the
// tail or the pool is full. Thread-safe; does not block beyond a short lock.
bool AddSourceRoot(const char* relativeTail, const char* path);

// file without the first source root it starts with (ignoring case); file
// itself when none matches; "" for null. Thread-safe.
const char* StripSourceRoot(const char* file);

}  // namespace Kobrinth::Path
