/*
 * Checks the string layer against tables of input and expected output: bounded copying and
 * formatting, searching, comparing, wildcard matching, and the functors and buffers built on it.
 * Most tests loop over a local array of cases and print the failing input with the assertion. The
 * C-string functions take buffer sizes that include the terminator, and null pointers are passed
 * on purpose to pin down what each function returns for them. The string_view tests instead go by
 * length, so a NUL byte inside the text counts like any other. The last tests cover the small
 * buffers, which keep short content inline and move to the heap when it outgrows that area.
 */
#include "core/String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/InlineBuffer.h"
#include "core/MemoryOps.h"
#include "core/SmallString.h"
#include "core/StringFunctors.h"

using namespace Kobrinth;

// The size is that of the whole destination, so at most size - 1 characters are copied and the
// result counts them without the terminator. A null source acts as an empty string.
TEST(StringCopy, BoundedBySize) {
    struct Case {
        const char* src;
        int32_t size;
        const char* want;
        int32_t result;
    };
    const Case cases[] = {
        {"abcdef", 4, "abc", 3}, {"abcdef", 1, "", 0}, {"abc", 4, "abc", 3},
        {"abc", 15, "abc", 3},   {nullptr, 8, "", 0},  {"", 8, "", 0},
    };
    for (const auto& c : cases) {
        char buf[16];
        // Every byte starts as 'x', so both a missing terminator and a write beyond it become
        // visible.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(String::Copy(buf, c.src, c.size), c.result) << c.size;
        EXPECT_STREQ(buf, c.want);
        // For "abcdef" with size 4 the text fills indexes 0 to 2 and the terminator index 3, so
        // index 4 must still hold 'x'. This also rules out padding the rest of the buffer with
        // zeros.
        EXPECT_EQ(buf[std::strlen(c.want) + 1], 'x') << "wrote past the terminator";
    }
    char buf[4] = {'x', 'x', 'x', 'x'};
    // A size of 0 leaves no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(String::Copy(buf, "abc", 0), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(String::Copy(nullptr, "abc", 4), 0);
}

// The size is the capacity of the whole buffer, not the room left, and the result is the total
// length afterwards. "ab" plus "cdef" with size 4 has room for one more character: "abc", result
// 3.
TEST(StringAppend, BoundedBySize) {
    struct Case {
        const char* start;
        const char* src;
        int32_t size;
        const char* want;
        int32_t result;
    };
    const Case cases[] = {
        {"ab", "cd", 16, "abcd", 4},  {"ab", "cdef", 4, "abc", 3}, {"abc", "d", 4, "abc", 3},
        {"ab", nullptr, 16, "ab", 2}, {"", "xyz", 2, "x", 1},      {"ab", "cd", 3, "ab", 2},
    };
    for (const auto& c : cases) {
        char buf[16] = {};
        std::strcpy(buf, c.start);
        EXPECT_EQ(String::Append(buf, c.src, c.size), c.result) << c.start << "+" << (c.src ? c.src : "null");
        EXPECT_STREQ(buf, c.want);
    }
    // No terminator lies within the 4 bytes, so there is no end to append at: the result is the
    // size itself and the bytes don't change. Searching further would read past the array.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(String::Append(unterminated, "e", 4), 4);
    EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
    EXPECT_EQ(String::Append(unterminated, "e", 0), 0);
    EXPECT_EQ(String::Append(nullptr, "e", 4), 0);
}

TEST(StringPrintf, CutsButCountsFullLength) {
    char buf[8];
    // "hello-12345" has 11 characters, but 8 bytes hold 7 and the terminator. A result that is not
    // below the size therefore tells the caller the text was cut. A size of 0 breaks this pattern:
    // it returns 0 and writes nothing.
    EXPECT_EQ(String::Printf(buf, sizeof buf, "%s-%d", "hello", 12345), 11);
    EXPECT_STREQ(buf, "hello-1");
    EXPECT_EQ(String::Printf(buf, 1, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(String::Printf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(String::Printf(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");

    char wide[64];
    // I64 is the Microsoft length prefix for 64-bit integers, which a POSIX printf doesn't define,
    // so the layer has to handle it itself. Both values need more than 32 bits, so a narrowed
    // argument would show.
    String::Printf(wide, sizeof wide, "%I64d|%I64u", int64_t{-9000000000123}, uint64_t{18000000000000000000u});
    EXPECT_STREQ(wide, "-9000000000123|18000000000000000000");

    char fixed[1024];
    EXPECT_EQ(String::Format(fixed, "%s %d", "code", 7), 6);
    EXPECT_STREQ(fixed, "code 7");
}

TEST(StringReplace, Table) {
    struct Case {
        const char* src;
        const char* find;
        const char* with;
        bool cs;
        bool word;
        int32_t size;
        const char* want;
    };
    // The flags are case sensitivity, then whole words only. An underscore counts as part of a
    // word, so "cat_x" stays. The size cuts the output even in the middle of a replacement:
    // "abcabc" with "b" to "XYZ" would be "aXYZcaXYZc", and size 6 leaves "aXYZc", size 3 leaves
    // "aX". With no match the text is still copied and cut.
    const Case cases[] = {
        {"a-b-c", "-", "+", true, false, 64, "a+b+c"},
        {"a-b-c", "-", "--", true, false, 64, "a--b--c"},
        {"Hello hello", "HELLO", "x", false, false, 64, "x x"},
        {"Hello hello", "HELLO", "x", true, false, 64, "Hello hello"},
        {"cat catalog cat_x cat", "cat", "dog", true, true, 64, "dog catalog cat_x dog"},
        {"abcabc", "b", "XYZ", true, false, 6, "aXYZc"},
        {"abcabc", "b", "XYZ", true, false, 3, "aX"},
        {"aaaa", "a", "", true, false, 64, ""},
        {"nothing", "zz", "y", true, false, 4, "not"},
    };
    for (const auto& c : cases) {
        char buf[64];
        String::Replace(c.src, buf, c.size, c.find, c.with, c.cs, c.word);
        EXPECT_STREQ(buf, c.want) << c.src << " / " << c.find;
    }
    char buf[8];
    const char* src = "abc";
    // Without a destination the source pointer itself comes back, although "b" does occur; the
    // next line shows the same result when there is nothing to replace.
    EXPECT_EQ(String::Replace(src, nullptr, 8, "b", "c", true, false), src);
    EXPECT_EQ(String::Replace(src, buf, 8, "z", "c", true, false), src);
}

TEST(StringCompare, NullRules) {
    // Equality with a null is false even for two nulls, while the ordering functions accept null
    // and place it before any text. Code that needs null to equal null can't rely on Equal.
    EXPECT_FALSE(String::Equal(nullptr, nullptr));
    EXPECT_FALSE(String::EqualNoCase("a", nullptr));
    EXPECT_TRUE(String::EqualNoCase("ABC", "abc"));
    EXPECT_TRUE(String::EqualNoCaseN("ABCx", "abcy", 3));
    EXPECT_FALSE(String::EqualNoCaseN("ABCx", "abcy", 4));
    const char* s = "same";
    EXPECT_EQ(String::Compare(s, s), 0);
    EXPECT_EQ(String::Compare(nullptr, "a"), -1);
    EXPECT_EQ(String::Compare("a", nullptr), 1);
    EXPECT_EQ(String::CompareNoCase("abc", "ABD"), -1);
    // Strings that differ only in case still get a non-zero order, so they stay distinct when
    // sorted.
    EXPECT_NE(String::CompareNoCaseStable("abc", "ABC", 3), 0);
    EXPECT_EQ(String::CompareNoCaseStable("abc", "abc", 3), 0);
    // Folded letters decide first: by plain byte values 'a' (0x61) would come after 'A' (0x41) and
    // the result would be positive, but c before d makes it negative.
    EXPECT_LT(String::CompareNoCaseStable("abc", "ABD", 3), 0);
}

TEST(StringFind, Table) {
    const char* h = "abcABC";
    // The count limits the part of the text that is searched. With 6 the 'B' at index 4 is the
    // last match; with 4 only "abcA" is seen, which leaves the 'b' at index 1.
    EXPECT_EQ(String::FindLastNoCase(h, "b", 6), h + 4);
    EXPECT_EQ(String::FindLastNoCase(h, "b", 4), h + 1);
    EXPECT_EQ(String::FindLast(h, "b", 6), h + 1);
    EXPECT_EQ(String::FindLastNoCase("ab", "abc", 6), nullptr);
    EXPECT_EQ(String::Find(h, "BC", 6), h + 4);
    EXPECT_EQ(String::Find(h, "BC", 5), nullptr);  // would run past n
    EXPECT_EQ(String::FindNoCase(h, "BC", 6), h + 1);
    EXPECT_EQ(String::Find(h, "", 6), h);
    EXPECT_EQ(String::Find(nullptr, "a", 6), nullptr);
    EXPECT_EQ(String::FindChar(h, 'c', 6), h + 2);
    EXPECT_EQ(String::FindChar(h, 'c', 2), nullptr);
    // The terminator is not a findable character: looking for 0 gives null rather than the end of
    // the string.
    EXPECT_EQ(String::FindChar(h, 0, 6), nullptr);
    const char* p = "a/b\\c";
    // A count of 99 goes far beyond these 5 characters, so the search has to stop at the
    // terminator by itself.
    EXPECT_EQ(String::FindLastChar(p, '/', 99), p + 1);
    EXPECT_EQ(String::FindSeparator(p, 99), p + 1);
    EXPECT_EQ(String::FindLastSeparator(p, 99), p + 3);
    EXPECT_EQ(String::FindSeparator(p, 0), nullptr);
    EXPECT_EQ(String::FindAnyOf(p, "\\c", 99), p + 3);
    EXPECT_EQ(String::FindAnyOf(p, "", 99), nullptr);
    EXPECT_EQ(String::SkipAnyOf("  x", " ", 99)[0], 'x');
    // The "cat" inside "xcat" starts in the middle of a word and is passed over. The expected
    // address is built from " cat", found at index 4, plus one for the space.
    EXPECT_EQ(String::FindWord("xcat cat", "cat", 99), String::Find("xcat cat", " cat", 99) + 1);
}

TEST(StringExtension, Table) {
    struct Case {
        const char* path;
        const char* ext;
        const char* dotted;
    };
    // One function returns the part after the last dot, the other includes the dot. A dot before
    // the last separator, of either slash kind, belongs to a directory and doesn't count. "file."
    // tells the two apart: one gives an empty text, the other ".".
    const Case cases[] = {
        {"a.tar.gz", "gz", ".gz"}, {"dir.d/file", "", ""}, {"dir.d\\file", "", ""},
        {"file.", "", "."},        {"noext", "", ""},      {"x/.hidden", "hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(String::GetExtension(c.path), c.ext) << c.path;
        EXPECT_STREQ(String::FindExtension(c.path), c.dotted) << c.path;
    }
    const char* p = "dir.d/file";
    // Without an extension the result points at the terminator of the path itself, so pointer
    // arithmetic against the path stays valid.
    EXPECT_EQ(String::GetExtension(p), p + std::strlen(p));
    EXPECT_STREQ(String::GetExtension(nullptr), "");
}

TEST(StringWildcard, Table) {
    struct Case {
        const char* str;
        const char* pattern;
        bool match;
    };
    // Letters match without regard to case, ? takes exactly one character, and a backslash makes
    // the next pattern character literal, or stands for itself at the end. A star must be able to
    // give up its first guess: in "abcbd" against "*b?" the first b leaves "bd" unmatched, so the
    // star grows to the second b and ? takes the d.
    const Case cases[] = {
        {"Readme.TXT", "*.txt", true},
        {"xa", "*A", true},
        {"ab", "a", false},
        {"a", "a", true},
        {"", "", true},
        {"", "*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"abc", "**c", true},
        {"abcbd", "*b?", true},
        {"mississippi", "m*iss*pi", true},
        {"abc", "*x*", false},
        {"a\\", "a\\", true},
        {"abc", "ab", false},
        {"abxxc", "ab*c", true},
        {"abc", "?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(String::WildcardMatch(c.str, c.pattern), c.match) << c.str << " ~ " << c.pattern;
}

TEST(StringMisc, DuplicateToUpperReservedFill) {
    char* d = String::Duplicate("abc");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "abc");
    String::ToUpper(d);
    EXPECT_STREQ(d, "ABC");
    // The copy belongs to the caller and goes back through the core's own memory layer, not
    // through free or delete.
    Memory::Free(d);
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);
    EXPECT_TRUE(String::HasReservedChar("a*b"));
    EXPECT_TRUE(String::HasReservedChar("a\"b"));
    EXPECT_FALSE(String::HasReservedChar("plain-name.txt"));
    // One byte more than the fill length, zeroed, so the text is terminated after the pattern has
    // been laid down three times.
    char buf[7] = {};
    String::FillPattern(buf, 6, "ab", 2);
    EXPECT_STREQ(buf, "ababab");
    char moving[] = "abcdef";
    // Source and destination overlap by three bytes. A plain forward copy would read bytes it had
    // just overwritten and smear the 'a' along.
    Memory::Move(moving + 1, moving, 4);
    EXPECT_STREQ(moving, "aabcdf");
    EXPECT_EQ(String::Length(nullptr), 0);
}

TEST(StringView, EqualNoCase) {
    // The fields are std::string so that rows can carry an explicit length; a literal alone would
    // end at the first NUL.
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"koKR", "KOKR", true},
        {"Launcher", "launcher", true},
        {"Corvane Setup.app", "CORVANE SETUP.APP", true},
        {"abc", "abd", false},
        {"abc", "ab", false},  // a prefix is not equal
        {"ab", "abc", false},
        {"a\xc3\xa4", "A\xc3\x84", false},  // only ASCII letters fold
        {"\xc9", "\xe9", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit, but are no letters
        {"@", "`", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},  // a NUL is an ordinary byte
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::EqualNoCase(std::string_view(c.a), std::string_view(c.b)), c.equal) << c.a << " / " << c.b;
        // The swapped order catches a comparison that looks at only one of the two lengths.
        EXPECT_EQ(String::EqualNoCase(std::string_view(c.b), std::string_view(c.a)), c.equal) << c.b << " / " << c.a;
    }
    // A std::string and a literal pick the same comparison.
    EXPECT_TRUE(String::EqualNoCase(std::string("KOKR"), "koKR"));
}

// An empty word is found in every text, even an empty one. The word "\0B" is matched across a NUL,
// so the search must not stop there.
TEST(StringView, StartsWithAndContainsNoCase) {
    const struct {
        std::string text, word;
        bool starts, contains;
    } cases[] = {
        {"", "", true, true},
        {"Corvane Setup", "", true, true},
        {"Corvane Setup", "corvane", true, true},
        {"Corvane Setup", "SETUP", false, true},
        {"Corvane Setup", "setups", false, false},  // longer than what is there
        {"Cor", "Corvane", false, false},           // longer than the text
        {"a\xc3\xa4x", "A\xc3\x84", false, false},  // only ASCII letters fold
        {"xx[yy", "{", false, false},               // no letters, no folding
        {std::string("a\0b", 3), std::string("\0B", 2), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::StartsWithNoCase(c.text, c.word), c.starts) << c.text << " / " << c.word;
        EXPECT_EQ(String::ContainsNoCase(c.text, c.word), c.contains) << c.text << " / " << c.word;
    }
}

TEST(StringView, ControlCharacters) {
    // Where char is signed, bytes from 0x80 up are negative, and a plain test for less than 0x20
    // would take them for control characters. The rows with UTF-8 and "\x80\xff" guard against
    // that.
    const struct {
        std::string text;
        bool control;
    } cases[] = {
        {"", false},
        {"plain text ~!", false},
        {"deDE \xc3\xa4", false},  // bytes of UTF-8 are not control characters
        {"\x80\xff", false},
        {"a\tb", true},
        {"a\nb", true},
        {"a\rb", true},
        {std::string("a\0b", 3), true},
        {"\x1f", true},
        {"\x7f", true},
        {"end\x1b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(String::HasControlCharacters(c.text), c.control) << c.text;
}

TEST(StringPieces, TheNonEmptyPiecesBetweenSeparatorsAreAppendedInOrder) {
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {":", {}},
        {"::", {}},
        {"a", {"a"}},
        {"de_DE:en", {"de_DE", "en"}},
        {":a::b:", {"a", "b"}},
        {"one two", {"one two"}},
    };
    for (const auto& c : cases) {
        // The list starts with an entry, which must survive: the function appends and doesn't
        // clear.
        std::vector<std::string> out = {"kept"};
        String::AppendNonEmptyPieces(c.text, ':', out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}

TEST(StringFunctors, MapKeysAndHashes) {
    String::Less less;
    const char* a = "a";
    // An ordered container needs a strict order, so a key is not less than itself; null sorts
    // before any text.
    EXPECT_FALSE(less(a, a));
    EXPECT_TRUE(less(nullptr, "a"));
    EXPECT_FALSE(less("a", nullptr));
    EXPECT_TRUE(String::LessNoCase()("A", "b"));
    EXPECT_EQ(String::Hash()(""), 0x811c9dc5u);
    // Null hashes like the empty string.
    EXPECT_EQ(String::Hash()(static_cast<const char*>(nullptr)), 0x811c9dc5u);
    EXPECT_EQ(String::Hash()("a"), 0xe40c292cu);
    // Folding is to upper case before hashing, so keys that differ only in case get the same hash,
    // as a case-blind hash table requires.
    EXPECT_EQ(String::HashNoCase()("abc"), String::Hash()("ABC"));
    EXPECT_EQ(String::Hash()(uint32_t{42}), 42u);
    // The map stores only the pointers, so the key texts must outlive it; literals do.
    std::map<const char*, int, String::LessNoCase> m;
    m["Key"] = 1;
    EXPECT_EQ(m.count("KEY"), 1u);
    using P = std::pair<const char*, int>;
    String::PairLessNoCase pl;
    // The name decides first, even against the number: "a" with 2 comes before "B" with 1. Only
    // when the names match without case, as with "a" and "A", does the number decide.
    EXPECT_TRUE(pl(P{"a", 2}, P{"B", 1}));
    EXPECT_TRUE(pl(P{"a", 1}, P{"A", 2}));
    EXPECT_TRUE(pl(P{nullptr, 9}, P{"a", 1}));
}

TEST(SmallString, InlineAndHeap) {
    String::SmallString s;
    EXPECT_EQ(s.size, 1u);
    EXPECT_STREQ(s.data, "");
    // The size includes the terminator, so 299 characters give 300 and still fit inline, while 300
    // characters give 301 and go to the heap. These two lengths sit on either side of the limit.
    const std::string inl(299, 'x');
    String::SmallString::Assign(s, inl.c_str());
    EXPECT_EQ(s.data, s.inlineArea);
    EXPECT_EQ(s.size, 300u);
    const std::string big(300, 'y');
    String::SmallString::Assign(s, big.c_str());
    EXPECT_NE(s.data, s.inlineArea);
    EXPECT_EQ(s.size, 301u);
    EXPECT_EQ(big, s.data);
    // Assigning null empties the string and leads back from the heap to the inline area.
    String::SmallString::Assign(s, nullptr);
    EXPECT_EQ(s.size, 1u);
    EXPECT_EQ(s.data, s.inlineArea);
}

TEST(InlineBuffer, ResizeMovesBetweenInlineAndHeap) {
    Util::InlineBuffer<1024> b;
    ASSERT_TRUE(b.Resize(4));
    std::memcpy(b.Data(), "abcd", 4);
    // 2000 bytes exceed the inline 1024, so the content moves to the heap and the first 4 bytes
    // must come along. Shrinking to 3 moves back inline and keeps what still fits. Pointers from
    // an earlier Data() call don't survive such moves.
    ASSERT_TRUE(b.Resize(2000));
    EXPECT_NE(b.data, b.inlineArea);
    EXPECT_EQ(std::memcmp(b.Data(), "abcd", 4), 0);
    ASSERT_TRUE(b.Resize(3));
    EXPECT_EQ(b.data, b.inlineArea);
    EXPECT_EQ(b.Size(), 3u);
    EXPECT_EQ(std::memcmp(b.Data(), "abc", 3), 0);
}
