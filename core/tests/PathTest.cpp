/*
 * Checks the path helpers by running them over tables of inputs and comparing the text they
 * produce. Most cases use fixed buffers whose size counts the ending zero, so they also pin down
 * what is cut when space runs out. Where no separator is given, the first one found in the path
 * decides, with '/' as the fallback. The source-root test is the one that depends on call order,
 * because a root added by one call is used by later ones.
 */
#include "core/Path.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kobrinth;

TEST(PathAddTrailingSeparator, Table) {
    struct Case {
        const char* path;
        int32_t size;
        char sep;
        const char* want;
    };
    // With size 4, "abc" already fills the buffer, so the last character gives way: "ab/". With
    // size 1 there is no room for a separator and the text stays as it is. A trailing separator of
    // the other kind is replaced, not doubled. A sep of 0 takes the kind from the path itself.
    const Case cases[] = {
        {"a\\b\\", 260, '/', "a\\b/"}, {"abc", 4, '/', "ab/"},  {"abc", 260, '/', "abc/"}, {"abc/", 260, '/', "abc/"},
        {"a\\b", 260, 0, "a\\b\\"},    {"abc", 260, 0, "abc/"}, {"abc", 1, '/', "abc"},    {"", 260, '/', "/"},
    };
    for (const auto& c : cases) {
        char buf[260] = {};
        std::strcpy(buf, c.path);
        Path::AddTrailingSeparator(buf, c.size, c.sep);
        EXPECT_STREQ(buf, c.want) << c.path << " size " << c.size;
    }
}

TEST(PathJoin, Table) {
    struct Case {
        const char* base;
        const char* rel;
        int32_t size;
        const char* want;
    };
    // The base sets the separator for the whole result, so "a\" with "b/c" gives "a\b\c".
    // Separators leading the second part are dropped, and an empty or null base adds none. With
    // size 6, "abc/d" is five characters plus the ending zero.
    const Case cases[] = {
        {"/x\\y", "\\\\z", 64, "/x/y/z"}, {"a", "b", 64, "a/b"},    {"", "/b", 64, "b"},
        {"a\\", "b/c", 64, "a\\b\\c"},    {"a", nullptr, 64, "a/"}, {nullptr, "b", 64, "b"},
        {"abc", "def", 6, "abc/d"},       {"abc", "def", 1, ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        // Filled with 'x' so that a result lacking its own ending zero does not match.
        std::memset(buf, 'x', sizeof buf);
        Path::Join(buf, c.size, c.base, c.rel);
        EXPECT_STREQ(buf, c.want) << (c.base ? c.base : "null") << " + " << (c.rel ? c.rel : "null");
    }
}

// The text join keeps every character of both parts: a '\' inside a name
// stays, nothing is cut, and only the given separators end a base.
TEST(PathJoinPath, KeepsNamesWhole) {
    struct Case {
        const char* base;
        const char* rel;
        const char* separators;
        const char* want;
    };
    // With "/" as the only separator, the '\' in "a\" belongs to the name, so a '/' is still
    // added: "a\/b". Two empty parts give an empty result, not a lone separator.
    const Case cases[] = {
        {"a", "b", "/\\", "a/b"},     {"a/", "b", "/\\", "a/b"},  {"a\\", "b", "/\\", "a\\b"},
        {"a", "//\\b", "/\\", "a/b"}, {"", "/b", "/\\", "b"},     {"", "b", "/\\", "b"},
        {"a", "", "/\\", "a/"},       {"", "", "/\\", ""},        {"/x\\y", "z\\w", "/\\", "/x\\y/z\\w"},
        {"a\\", "b", "/", "a\\/b"},   {"a", "\\b", "/", "a/\\b"}, {"a/", "/b", "/", "a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Path::JoinPath(c.base, c.rel, c.separators), c.want) << c.base << " + " << c.rel;
    const std::string longBase(3000, 'a');
    // 3000 characters, one separator and "b" make 3002.
    EXPECT_EQ(Path::JoinPath(longBase, "b").size(), 3002u);
    EXPECT_EQ(Path::JoinPath("a\\", "b"), "a\\b");  // both kinds by default
}

TEST(PathSplit, Table) {
    struct Case {
        const char* path;
        int32_t dirSize;
        const char* dir;
        const char* name;
    };
    // A directory size of 3 holds "/a" and the ending zero; cutting the directory does not affect
    // the name, which is still "c".
    const Case cases[] = {
        {"/a/b/file.txt", 64, "/a/b/", "file.txt"},
        {"a\\b", 64, "a\\", "b"},
        {"name", 64, "", "name"},
        {"dir/", 64, "dir/", ""},
        {"/a/b/c", 3, "/a", "c"},
        {nullptr, 64, "", ""},
    };
    for (const auto& c : cases) {
        char dir[64] = "junk", name[64] = "junk";
        Path::Split(c.path, dir, c.dirSize, name, sizeof name);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
    }
    char name[4];
    // The directory may be left out with null and size 0. The four-byte name buffer keeps three
    // characters.
    Path::Split("d/longname", nullptr, 0, name, sizeof name);
    EXPECT_STREQ(name, "lon");
}

TEST(PathSeparators, NativeNormalizeStrip) {
    char buf[16];
    EXPECT_EQ(Posix::MakeNativePath("a\\b\\c", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "a/b/c");
    File::MakeNativePath("a\\bcdef", buf, 4);
    EXPECT_STREQ(buf, "a/b");
    File::MakeNativePath(nullptr, buf, 4);
    EXPECT_STREQ(buf, "");

    Path::NormalizeSeparators("a\\b/c\\d", buf, sizeof buf);
    EXPECT_STREQ(buf, "a\\b\\c\\d");
    std::strcpy(buf, "x/y\\z");
    // Source and target are the same buffer, so this checks that the change works in place.
    Path::NormalizeSeparators(buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "x/y/z");
    Path::NormalizeSeparators("abc", buf, 1);
    EXPECT_STREQ(buf, "");

    struct Case {
        const char* in;
        const char* out;
    };
    // Just one separator is removed: "a//" keeps its first, and "/" becomes empty.
    for (const Case& c : {Case{"a/", "a"}, Case{"a\\", "a"}, Case{"/", ""}, Case{"a//", "a/"}, Case{"a", "a"}}) {
        std::strcpy(buf, c.in);
        Path::StripTrailingSeparator(buf);
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(Path::GetSeparator("a\\b/c"), '\\');
    EXPECT_EQ(Path::GetSeparator("abc"), '/');
    EXPECT_STREQ(Path::GetFileName("a/b\\c.txt"), "c.txt");
}

TEST(PathSourceRoot, AddedRootIsStrippedFromFileNames) {
    // The short name has to be the tail of the full path; here the file names differ, so no root
    // is added.
    EXPECT_FALSE(Path::AddSourceRoot("core/Other.cpp", "/src/tree/core/Path.cpp"));
    // Matches despite the different case and separator, and what precedes the match, "/src/tree/",
    // becomes the root. The StripSourceRoot checks below rely on it.
    EXPECT_TRUE(Path::AddSourceRoot("CORE\\path.cpp", "/src/tree/core/Path.cpp"));
    EXPECT_TRUE(Path::AddSourceRoot("core/Path.cpp", "/src/tree/core/Path.cpp"));  // already known
    EXPECT_STREQ(Path::StripSourceRoot("/src/tree/json/Reader.cpp"), "json/Reader.cpp");
    EXPECT_STREQ(Path::StripSourceRoot("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
    EXPECT_STREQ(Path::StripSourceRoot(nullptr), "");
}
