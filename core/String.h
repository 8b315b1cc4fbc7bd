#pragma once
// Bounded string functions over plain zero-terminated strings and caller
// buffers.
//
// Rules every function here keeps: nothing is allocated unless the name says
// so (Duplicate); nothing is written past the size given; a destination of at
// least one byte always ends up terminated; a null source counts as the empty
// string. Sizes are byte counts including the terminator: 0 means nothing may
// be written, 1 leaves room for the terminator only. Characters are bytes;
// case folding is the C library's toupper/tolower byte by byte.
//
// No call blocks. Errors are not reported: truncation is seen through the
// returned length or, for the formatters, through the returned count.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kobrinth::String {

// strlen; 0 for null.
int32_t Length(const char* str);

// Copies at most size-1 bytes and terminates; returns the bytes copied.
// Null dst or size 0: nothing written, 0. Null src: dst becomes "", 0.
int32_t Copy(char* dst, const char* src, int32_t size);

// Appends src to the text in dst within size; returns the new total length.
// Null dst or size 0: 0. No terminator within size: nothing written, size
// returned. Null src: the current length.
int32_t Append(char* dst, const char* src, int32_t size);

// Heap copy (system allocator, free with Kobrinth::Memory::Free); null for null.
char* Duplicate(const char* str);

// printf-style formatting into dst bounded by size. "%I64" is accepted as the
// 64-bit length modifier ("%ll"). The result is the length the complete text
// would have; it exceeds size-1 when the text was cut.
int32_t Printf(char* dst, int32_t size, const char* format, ...);
int32_t VFormat(char* dst, int32_t size, const char* format, va_list args);
// VFormat with a fixed size of 1024: dst must hold 1024 bytes.
int32_t Format(char* dst, const char* format, ...);

// Replaces every occurrence of find in src by replaceWith, writing into dst
// (bounded by dstSize, always terminated). wholeWord accepts only occurrences
// not touching a letter, digit or '_'. Returns src when src or dst is null or
// nothing was found (dst then holds a copy of src), otherwise dst.
const char* Replace(const char* src, char* dst, int32_t dstSize, const char* find, const char* replaceWith,
                    bool caseSensitive, bool wholeWord);

// Equality (strcmp / strcasecmp); false when either side is null.
bool Equal(const char* a, const char* b);
bool EqualNoCase(const char* a, const char* b);
bool EqualN(const char* a, const char* b, int32_t n);
bool EqualNoCaseN(const char* a, const char* b, int32_t n);

// Three-way compare; the same pointer gives 0, null gives -1 on the left and
// 1 on the right.
int Compare(const char* a, const char* b);
int CompareNoCase(const char* a, const char* b);
int CompareN(const char* a, const char* b, int32_t n);
int CompareNoCaseN(const char* a, const char* b, int32_t n);
// Case-insensitive within n; texts equal but for case are ordered by their
// first case difference, so that only identical texts compare 0.
int CompareNoCaseStable(const char* a, const char* b, int32_t n);

// Upper-cases str in place; null is ignored.
void ToUpper(char* str);

// Character searches within the first n bytes, stopping at the terminator.
// Null when absent, when str is null, ch is 0 or n is 0.
const char* FindChar(const char* str, char ch, int32_t n);
const char* FindLastChar(const char* str, char ch, int32_t n);
const char* FindCharNoCase(const char* str, char ch, int32_t n);
const char* FindLastCharNoCase(const char* str, char ch, int32_t n);

// First position of needle among the first n+1-strlen(needle) start
// positions; an empty needle matches at the start. Null when either is null.
const char* Find(const char* haystack, const char* needle, int32_t n);
const char* FindNoCase(const char* haystack, const char* needle, int32_t n);
// The rightmost occurrence within min(strlen(haystack), n) bytes.
const char* FindLast(const char* haystack, const char* needle, int32_t n);
const char* FindLastNoCase(const char* haystack, const char* needle, int32_t n);
// As Find, but the bytes around the occurrence must not be a letter, a digit
// or '_'.
const char* FindWord(const char* haystack, const char* needle, int32_t n);
const char* FindWordNoCase(const char* haystack, const char* needle, int32_t n);

// First / last '/' or '\' within n bytes; null when none, str null or n 0.
const char* FindSeparator(const char* str, int32_t n);
const char* FindLastSeparator(const char* str, int32_t n);

// First byte of str (within n) that is in set; null when none, str or set
// null or empty, or n below 1.
const char* FindAnyOf(const char* str, const char* set, int32_t n);
// First byte of str (within n) that is not in set; str itself when all are.
const char* SkipAnyOf(const char* str, const char* set, int32_t n);

// Just after the last '.' of the last path component; the string's end when
// there is none; "" for null.
const char* GetExtension(const char* path);
// The last '.' itself; the string's end when there is none; "" for null.
const char* FindExtension(const char* path);

// Case-insensitive match of the whole string: '?' one character, '*' any run,
// '\' makes the next pattern character literal.
bool WildcardMatch(const char* str, const char* pattern);

// Fills n bytes of dst repeating pattern (patternLength bytes).
void FillPattern(void* dst, int32_t n, const void* pattern, int32_t patternLength);

// True when name holds one of the characters of "/:><|?\"" or '*'.
bool HasReservedChar(const char* name);

// Equal but for the case of ASCII letters (every other byte must match, so
// the user's locale plays no part).
bool EqualNoCase(std::string_view a, std::string_view b);
// The same rule for a text's start, and for a word anywhere in a text (an
// empty word is found in every text).
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool ContainsNoCase(std::string_view text, std::string_view word);

// Whether a text holds a control character (a byte below 0x20, or 0x7f):
// such a text is refused where it would travel into a command line, a log
// line or a request.
bool HasControlCharacters(std::string_view text);

// Appends the pieces of text between the separators to out, in their order,
// leaving out the empty ones ("a::b:" gives "a" and "b"). Allocates the
// pieces.
void AppendNonEmptyPieces(std::string_view text, char separator, std::vector<std::string>& out);

}  // namespace Kobrinth::String
