// The file API over the POSIX layer: open modes, reads at the end of a
// file, whole-file loading, path functions, move and copy, recursive
// removal, attributes, preallocation and advisory locks.

#include "core/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ErrorContext.h"
#include "core/PosixLayer.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::File;

// The i * 7 part repeats every 256 bytes; adding i / 4096 shifts each 4096-byte stretch by one.
// Byte 0 is 0 and byte 4096 is 1, so neighbouring stretches that change places are noticed.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Follows links and keeps the permission bits together with the set-id and sticky bits. A path
// that cannot be read gives 0, since the structure starts out zeroed.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FileTest, OpenModeTable) {
    const std::string dir = kobtest::MakeTempDir();
    const std::string existing = dir + "/existing";
    kobtest::WriteFile(existing, "0123456789");
    // The rows run in order on the same files. The row that truncates "existing" must come after
    // those that expect its 10 bytes.
    struct Case {
        const char* title;
        std::string path;
        uint32_t mode;
        bool ok;
        int32_t code;
        uint64_t sizeAfter;  // size of the file after the open (when ok)
    } cases[] = {
        {"no access bit", existing, 0x0040, false, 8, 10},
        {"directory", dir, 0x1001, false, 2, 0},
        {"exclusive create on existing", existing, 0x0C02, false, 4, 10},
        {"missing file, existing only", dir + "/missing", 0x1001, false, 4, 0},
        {"read existing", existing, 0x1005, true, 0, 10},
        {"create or replace truncates", existing, 0x0402, true, 0, 0},
        {"exclusive create of a new file", dir + "/new", 0x0C03, true, 0, 0},
    };
    for (const Case& c : cases) {
        // Cleared before each open, so a code found afterwards comes from this row.
        SetLastError(0);
        StreamRecord* f = nullptr;
        const bool ok = Open(c.path.c_str(), c.mode, &f);
        EXPECT_EQ(ok, c.ok) << c.title;
        if (!ok) {
            EXPECT_EQ(f, nullptr) << c.title;
            EXPECT_EQ(GetLastError(), c.code) << c.title;
            continue;
        }
        EXPECT_EQ(GetInfo(f)->size, c.sizeAfter) << c.title;
        EXPECT_TRUE(Close(f));
    }
    // A new file gets 0666 less the process mask, for example 0644 under 022. The mask can be read
    // only by setting it, so the lambda sets 0 and puts the old value back at once.
    EXPECT_EQ(
        ModeOf(dir + "/new"), 0666 & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

TEST(FileTest, ReadsAtTheEndOfTheFile) {
    const std::string path = kobtest::MakeTempDir() + "/forty";
    kobtest::WriteFile(path, std::string(40, 'x'));
    StreamRecord* f = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1001, &f));
    char buf[100];
    // A short read still succeeds; the last error 7 tells that the end was reached. From the
    // 40-byte file, 100 bytes at offset 0 give 40 with code 7, while 10 at offset 30 fit exactly
    // and leave the code at 0. A request for no bytes does not count as reaching the end.
    struct Case {
        int64_t offset;
        uint32_t count;
        bool ok;
        uint32_t got;
        int32_t code;
    } cases[] = {{0, 100, true, 40, 7}, {30, 10, true, 10, 0}, {40, 5, true, 0, 7}, {0, 0, true, 0, 0}};
    for (const Case& c : cases) {
        SetLastError(0);
        // Carries the wanted count in and the count really read out.
        uint32_t n = c.count;
        EXPECT_EQ(ReadAt(f, buf, c.offset, &n), c.ok);
        EXPECT_EQ(n, c.got) << c.offset;
        EXPECT_EQ(GetLastError(), c.code) << c.offset;
    }
    // The exact form turns a short read into a failure: 100 bytes are asked for and 40 exist.
    EXPECT_FALSE(ReadAtExact(f, buf, 0, 100));
    EXPECT_TRUE(ReadAtExact(f, buf, 0, 40));
    // The positioned reads above have not moved the file position, so this takes the first 25
    // bytes and the next read finds 40 - 25 = 15.
    EXPECT_TRUE(ReadExact(f, buf, 25));
    uint32_t n = 100;
    EXPECT_TRUE(Read(f, buf, &n));  // the rest after the current position
    EXPECT_EQ(n, 15u);
    EXPECT_TRUE(Close(f));
}

// An empty file counts as a failure, and then both outputs keep what the caller put in them: the
// null pointer and 12345.
TEST(FileTest, LoadFileTable) {
    const std::string dir = kobtest::MakeTempDir();
    struct Case {
        const char* name;
        std::string contents;
        bool ok;
    } cases[] = {{"empty", "", false}, {"small", "hello", true}, {"bigger", Pattern(70000), true}};
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        kobtest::WriteFile(path, c.contents);
        StreamRecord* f = nullptr;
        ASSERT_TRUE(Open(path.c_str(), 0x1001, &f));
        void* block = nullptr;
        uint32_t size = 12345;
        EXPECT_EQ(LoadFile(f, &block, &size), c.ok) << c.name;
        if (c.ok) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(size, c.contents.size());
            EXPECT_EQ(std::memcmp(block, c.contents.data(), size), 0);
            // The block has one zero byte beyond the contents, which size does not count.
            EXPECT_EQ(static_cast<char*>(block)[size], 0);
            // The caller owns the block and releases it with free.
            std::free(block);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(size, 12345u);
        }
        Close(f);
    }
}

// A failed query returns a record all the same, so callers can read it without a null check. The
// size of UINT64_MAX marks the failure.
TEST(FileTest, GetInfoFailureGivesSharedRecord) {
    const FileInfo* info = GetInfo(nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, UINT64_MAX);
    EXPECT_EQ(info->pathType, 0u);
}

TEST(FileTest, PathTypeTable) {
    const std::string dir = kobtest::MakeTempDir();
    kobtest::WriteFile(dir + "/f", "x");
    struct Case {
        const char* path;
        uint32_t type;
    } cases[] = {{nullptr, 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(GetPathType(c.path), c.type);
    EXPECT_EQ(GetPathType((dir + "/missing").c_str()), kPathNone);
    EXPECT_EQ(GetPathType((dir + "/f").c_str()), kPathFile);
    EXPECT_EQ(GetPathType((dir + "\\f").c_str()), kPathFile);  // '\' is a separator
    EXPECT_EQ(GetPathType(dir.c_str()), kPathDirectory);
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo((dir + "/f").c_str(), &info));
    EXPECT_EQ(info.attributes, 0x20u);
    EXPECT_EQ(info.regular, 1);
    ASSERT_TRUE(GetPathInfo(dir.c_str(), &info));
    EXPECT_EQ(info.attributes, 0x40u);
    EXPECT_FALSE(GetPathInfo((dir + "/missing").c_str(), &info));
    EXPECT_EQ(GetLastError(), 8);
}

// The root of a volume path includes the volume's name and the slash after it: "/Volumes/" is 9
// characters, "Disk" 4 and the slash 1, together 14. Without the last slash it is 13. The case of
// "volumes" and the kind of slash do not matter, but "/VolumesX" is an ordinary folder, with root
// length 1.
TEST(FileTest, RootLengthTable) {
    struct Case {
        const char* path;
        uint32_t length;
    } cases[] = {
        {"relative/path", 0},
        {"", 0},
        {"/Users/x", 1},
        {"/", 1},
        {"/Volumes/Disk/a", 14},
        {"/Volumes/Disk", 13},
        {"\\volumes\\Disk\\a", 14},
        {"/VolumesX/a", 1},
        {"/Volumes/", 9},
    };
    for (const Case& c : cases) EXPECT_EQ(GetRootLength(c.path), c.length) << c.path;
}

TEST(FileTest, AbsolutePathTable) {
    struct Absolute {
        const char* path;
        bool absolute;
    } absolutes[] = {{"/a", true}, {"\\a", true}, {"a", false}, {"", false}, {nullptr, false}};
    for (const Absolute& c : absolutes) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);

    const std::string w = kobtest::MakeTempDir();
    // The working directory belongs to the whole process, so the old one is kept here and set
    // again at the end for the other tests.
    char saved[4096];
    ASSERT_TRUE(GetWorkingDirectory(saved, sizeof saved));
    ASSERT_TRUE(SetWorkingDirectory(w.c_str()));
    // The dots are worked out on the text alone, and none of these paths needs to exist. ".." at
    // the root stays at the root, and a path that ends in a slash, "." or ".." keeps a slash at
    // its end.
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"a/./b/../c", w + "/a/c"},
        {"/x//y/./z", "/x/y/z"},
        {"/x/y/../z", "/x/z"},
        // Every ".." removes the component before it, also several in a row.
        {"/x/y/../../z", "/z"},
        {"/a/b/c/../../../d", "/d"},
        {"/a/b/../../c", "/c"},
        {"/a/b/..", "/a/"},
        {"/a/../..", "/"},
        {"/../x", "/x"},
        {"/a/./b/./../c/", "/a/c/"},
        {"\\x\\y", "/x/y"},
        {"/x/.", "/x/"},
        {"/x/y/", "/x/y/"},
    };
    char out[4096];
    for (const Case& c : cases) {
        ASSERT_TRUE(GetAbsolutePath(c.path, out, sizeof out, 0)) << c.path;
        EXPECT_EQ(std::string(out), c.expected) << c.path;
    }
    // Links are resolved component by component; a missing tail is kept.
    ASSERT_EQ(::mkdir((w + "/real").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((w + "/real").c_str(), (w + "/link").c_str()), 0);
    char resolvedW[4096];
    // The temporary folder may itself lie behind a link, so the expected text starts from its
    // resolved name.
    ASSERT_NE(::realpath(w.c_str(), resolvedW), nullptr);
    ASSERT_TRUE(GetAbsolutePath("link/missing", out, sizeof out, 1));
    EXPECT_EQ(std::string(out), std::string(resolvedW) + "/real/missing");
    // A result that does not fit is refused, never cut.
    SetLastError(0);
    // The path has 12 characters and needs 13 bytes with its terminator, so 8 cannot hold it.
    char small[8];
    std::memset(small, 'Z', sizeof small);
    EXPECT_FALSE(GetAbsolutePath("/abcdefghijk", small, sizeof small, 0));
    EXPECT_EQ(GetLastError(), 8);
    ASSERT_TRUE(SetWorkingDirectory(saved));
}

TEST(FileTest, LongPathsAreNotCut) {
    // Paths far beyond 1023 characters work; nothing acts on a cut prefix.
    const std::string base = kobtest::MakeTempDir();
    std::string deep = base;
    // Thirty levels of 61 characters each add 1830 to the base. Each single name stays at 60, so
    // only the whole path is long.
    for (int i = 0; i < 30; ++i) deep += "/" + std::string(60, 'd');
    ASSERT_GT(deep.size(), 1800u);
    ASSERT_TRUE(MakeDirectory(deep.c_str(), 1));
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    const std::string file = deep + "/f";
    StreamRecord* f = nullptr;
    ASSERT_TRUE(Open(file.c_str(), 0x0402, &f));
    uint32_t n = 3;
    EXPECT_TRUE(Write(f, "abc", &n));
    Close(f);
    EXPECT_TRUE(IsRegularFile(file.c_str()));
    char out[4096];
    ASSERT_TRUE(GetAbsolutePath(file.c_str(), out, sizeof out, 0));
    EXPECT_EQ(std::string(out), file);
    // Starts at the first of the long folders, so the temporary folder itself remains.
    EXPECT_TRUE(RemoveDirectoryTree((base + "/" + std::string(60, 'd')).c_str(), 0));
    EXPECT_EQ(GetPathType((base + "/" + std::string(60, 'd')).c_str()), kPathNone);
}

// Move never replaces a target: with "b" present it fails with code 8 and both files keep their
// contents. A missing source gives the same code.
TEST(FileTest, MoveTable) {
    const std::string dir = kobtest::MakeTempDir();
    kobtest::WriteFile(dir + "/a", "AAA");
    kobtest::WriteFile(dir + "/b", "BBB");
    SetLastError(0);
    EXPECT_FALSE(Move((dir + "/a").c_str(), (dir + "/b").c_str()));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_EQ(kobtest::ReadFile(dir + "/a"), "AAA");
    EXPECT_EQ(kobtest::ReadFile(dir + "/b"), "BBB");
    EXPECT_TRUE(Move((dir + "/a").c_str(), (dir + "/c").c_str()));
    EXPECT_EQ(GetPathType((dir + "/a").c_str()), kPathNone);
    EXPECT_EQ(kobtest::ReadFile(dir + "/c"), "AAA");
    EXPECT_FALSE(Move((dir + "/missing").c_str(), (dir + "/d").c_str()));
    EXPECT_EQ(GetLastError(), 8);
}

// Counts the positioned reads and writes that pass, and can make a write
// fail.
int g_reads = 0;
// Counts the failing write too, so a copy that fails at index 1 shows two writes.
int g_writes = 0;
int g_failWriteAt = -1;  // index of the write that fails, -1 none

bool CountReadAt(LayerRef* cursor, Request* r) {
    ++g_reads;
    return Forward(cursor, r);
}

bool CountWriteAt(LayerRef* cursor, Request* r) {
    // Compares the index before counting up: with g_failWriteAt at 1 the first write passes and
    // the second fails. With -1 no index matches. The refused write is not forwarded, so nothing
    // of it reaches the file.
    if (g_writes++ == g_failWriteAt) {
        SetLastError(6);
        return false;
    }
    return Forward(cursor, r);
}

OperationTable MakeCounting() {
    OperationTable t{};
    t.slots[kOpReadAt / 4] = &CountReadAt;
    t.slots[kOpWriteAt / 4] = &CountWriteAt;
    return t;
}
const OperationTable kCounting = MakeCounting();

TEST(FileTest, CopyTable) {
    const std::string dir = kobtest::MakeTempDir();
    const std::string big = Pattern(25 * 1024 * 1024);
    kobtest::WriteFile(dir + "/big", big);
    kobtest::WriteFile(dir + "/old", "original target");
    kobtest::WriteFile(dir + "/empty", "");
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    // Lies on top of the global stack, so the reads and writes CopyFile makes pass through the
    // counters.
    PushLayer(GetStack(), &kCounting);

    // The rows build on each other: "old" has to keep its text through the refused and the failed
    // copy, and only the fifth row replaces it.
    struct Case {
        const char* title;
        const char* from;
        const char* to;
        uint8_t overwrite;
        int failWrite;
        bool ok;
        int32_t code;
        int writes;
        std::string targetAfter;  // "" with checkMissing: the target must not exist
        bool checkMissing;
    } cases[] = {
        {"25 MiB in three chunks", "big", "copy", 0, -1, true, 0, 3, big, false},
        {"no overwrite of an existing target", "big", "old", 0, -1, false, 4, 0, "original target", false},
        {"failed write keeps the original", "big", "old", 1, 1, false, 6, 2, "original target", false},
        {"failed write leaves no new target", "big", "new", 0, 0, false, 6, 1, "", true},
        {"overwrite replaces the target", "big", "old", 1, -1, true, 0, 3, big, false},
        {"missing source", "missing", "x", 1, -1, false, 2, 0, "", true},
        {"empty file", "empty", "empty-copy", 0, -1, true, 0, 0, "", false},
    };
    for (const Case& c : cases) {
        // Reset for each row, so the counts belong to one copy.
        g_reads = g_writes = 0;
        g_failWriteAt = c.failWrite;
        SetLastError(0);
        const std::string to = dir + "/" + c.to;
        EXPECT_EQ(CopyFile((dir + "/" + c.from).c_str(), to.c_str(), c.overwrite), c.ok) << c.title;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.code) << c.title;
        }
        EXPECT_EQ(g_writes, c.writes) << c.title;
        if (c.checkMissing) {
            EXPECT_EQ(GetPathType(to.c_str()), kPathNone) << c.title;
        } else {
            // Compares first and checks the truth value, so a mismatch does not print 25 MiB.
            EXPECT_TRUE(kobtest::ReadFile(to) == c.targetAfter) << c.title;
        }
    }
    EXPECT_EQ(g_reads, 0);  // the last row read nothing
    EXPECT_TRUE(PopLayer(GetStack(), &kCounting));
    // Nothing but the files of the rows is left: no temporary siblings.
    int entries = 0;
    // The callback is a plain function pointer and cannot capture, so the counter travels as the
    // context. Returning true asks for the next entry.
    ProcessDirFast(
        dir.c_str(), &entries,
        [](const DirectoryEntry* e) {
            ++*static_cast<int*>(e->context);
            return true;
        },
        1);
    EXPECT_EQ(entries, 5);  // big, old, empty, copy, empty-copy
}

TEST(FileTest, RemoveDirectoryTreeWithUndeletableEntry) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete inside a read-only folder";
    const std::string dir = kobtest::MakeTempDir();
    const std::string tree = dir + "/tree";
    // Two branches show that one stuck entry does not stop the walk: everything outside "locked"
    // must still go.
    ASSERT_TRUE(MakeDirectory((tree + "/keep/locked").c_str(), 1));
    ASSERT_TRUE(MakeDirectory((tree + "/gone/deeper").c_str(), 1));
    kobtest::WriteFile(tree + "/keep/locked/stuck", "x");
    kobtest::WriteFile(tree + "/keep/free", "x");
    kobtest::WriteFile(tree + "/gone/deeper/f", "x");
    kobtest::WriteFile(tree + "/top", "x");
    // Deleting a name needs write permission on its folder, so 0555 on "locked" protects "stuck".
    // The forced delete does not lift that, so the call reports failure.
    ASSERT_EQ(::chmod((tree + "/keep/locked").c_str(), 0555), 0);
    EXPECT_FALSE(RemoveDirectoryTree(tree.c_str(), 1));
    EXPECT_EQ(GetPathType((tree + "/keep/locked/stuck").c_str()), kPathFile);
    EXPECT_EQ(GetPathType((tree + "/keep/free").c_str()), kPathNone);
    EXPECT_EQ(GetPathType((tree + "/gone").c_str()), kPathNone);
    EXPECT_EQ(GetPathType((tree + "/top").c_str()), kPathNone);
    ::chmod((tree + "/keep/locked").c_str(), 0755);
    // With the write bit back, a second call clears what the first one left behind.
    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str(), 1));
    EXPECT_EQ(GetPathType(tree.c_str()), kPathNone);
}

// A layer that refuses to delete one file, so the undeletable entry can be
// shown also when the tests run as root.
std::string g_undeletable;

// The tree walk names entries through the folder's open descriptor, so the
// refused file is recognised by its name.
bool RefuseOneDelete(LayerRef* cursor, Request* r) {
    if (r->path) {
        const std::string p = r->path;
        // The name keeps its slash, so any path that ends in "/stuck" matches whatever comes
        // before it, but "/unstuck" does not.
        const std::string name = g_undeletable.substr(g_undeletable.rfind('/'));
        // Refuses without forwarding, so the layers below never get to delete the file.
        if (p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0) return false;
    }
    return Forward(cursor, r);
}

OperationTable MakeRefusing() {
    OperationTable t{};
    t.slots[kOpDelete / 4] = &RefuseOneDelete;
    return t;
}
const OperationTable kRefusing = MakeRefusing();

TEST(FileTest, RemoveDirectoryTreeWithRefusedDelete) {
    const std::string tree = kobtest::MakeTempDir() + "/tree";
    ASSERT_TRUE(MakeDirectory((tree + "/keep/locked").c_str(), 1));
    ASSERT_TRUE(MakeDirectory((tree + "/gone/deeper").c_str(), 1));
    kobtest::WriteFile(tree + "/keep/locked/stuck", "x");
    kobtest::WriteFile(tree + "/keep/free", "x");
    kobtest::WriteFile(tree + "/gone/deeper/f", "x");
    // Set before the layer goes on the stack, since the layer takes the name to refuse from here.
    g_undeletable = tree + "/keep/locked/stuck";
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    PushLayer(GetStack(), &kRefusing);
    EXPECT_FALSE(RemoveDirectoryTree(tree.c_str(), 1));
    // The layer comes off before the checks, and the last removal can then delete the file.
    EXPECT_TRUE(PopLayer(GetStack(), &kRefusing));
    EXPECT_EQ(GetPathType(g_undeletable.c_str()), kPathFile);
    // The folder stays because the refused file is still in it; its neighbours are gone.
    EXPECT_EQ(GetPathType((tree + "/keep/locked").c_str()), kPathDirectory);
    EXPECT_EQ(GetPathType((tree + "/keep/free").c_str()), kPathNone);
    EXPECT_EQ(GetPathType((tree + "/gone").c_str()), kPathNone);
    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str(), 1));
}

TEST(FileTest, WorkingDirectoryThatDoesNotFit) {
    // Two bytes would hold "/", so the test needs a working directory below the root.
    char small[2] = {'Z', 'Z'};
    SetLastError(0);
    EXPECT_FALSE(GetWorkingDirectory(small, sizeof small));
    EXPECT_EQ(GetLastError(), 8);
    // The refused call leaves an empty string and not the first part of the path.
    EXPECT_EQ(small[0], 0);
    EXPECT_FALSE(GetWorkingDirectory(nullptr, 10));
}

TEST(FileTest, RemoveDirectoryTreeForceAndNotADirectory) {
    const std::string dir = kobtest::MakeTempDir();
    ASSERT_TRUE(MakeDirectory((dir + "/t").c_str(), 0));
    kobtest::WriteFile(dir + "/t/ro", "x");
    ASSERT_TRUE(SetAttributes((dir + "/t/ro").c_str(), kAttributeReadOnly));
    // A path that names a file is refused, even with force.
    EXPECT_FALSE(RemoveDirectoryTree((dir + "/t/ro").c_str(), 1));  // a file
    EXPECT_TRUE(RemoveDirectoryTree((dir + "/t").c_str(), 1));
    EXPECT_EQ(GetPathType((dir + "/t").c_str()), kPathNone);
}

TEST(FileTest, ReadOnlyAttributeTable) {
    const std::string path = kobtest::MakeTempDir() + "/f";
    kobtest::WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Each row starts from the mode the row before left. Read-only takes 0640 to 0440, clearing it
    // adds 0200 and gives 0640 again, and when both attributes are given, read-only wins.
    struct Case {
        uint32_t attributes;
        mode_t mode;
        // Clearing read-only gives the owner back the write bit and nobody else.
    } cases[] = {{kAttributeReadOnly, 0440}, {kAttributeFile, 0640}, {kAttributeReadOnly | kAttributeFile, 0440}};
    for (const Case& c : cases) {
        ASSERT_TRUE(SetAttributes(path.c_str(), c.attributes));
        EXPECT_EQ(ModeOf(path), c.mode) << c.attributes;
    }
    SetLastError(0);
    EXPECT_FALSE(SetAttributes((path + "-missing").c_str(), kAttributeFile));
    // Through a link nothing changes: the target keeps its rights.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(::symlink(path.c_str(), (path + "-link").c_str()), 0);
    // Reports success although the file behind the link keeps 0444.
    EXPECT_TRUE(SetAttributes((path + "-link").c_str(), kAttributeFile));
    EXPECT_EQ(ModeOf(path), 0444u);
}

// A forced tree delete removes links as names, never what they point to,
// and never changes the rights of a link's target.
TEST(FileTest, ForcedTreeDeleteLeavesLinkTargetsAlone) {
    // The tree holds one link to a read-only file outside it and one to the folder of that file.
    // Both links must go, while the file keeps its existence and its mode.
    const std::string dir = kobtest::MakeTempDir();
    const std::string outside = dir + "/outside";
    ASSERT_TRUE(MakeDirectory(outside.c_str(), 1));
    kobtest::WriteFile(outside + "/keep", "x");
    ASSERT_EQ(::chmod((outside + "/keep").c_str(), 0444), 0);
    const std::string tree = dir + "/tree";
    ASSERT_TRUE(MakeDirectory((tree + "/sub").c_str(), 1));
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tree + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sub/folder-link").c_str()), 0);
    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str(), 1));
    EXPECT_EQ(GetPathType(tree.c_str()), kPathNone);
    EXPECT_EQ(GetPathType((outside + "/keep").c_str()), kPathFile);
    EXPECT_EQ(ModeOf(outside + "/keep"), 0444u);
    // A tree named through a link is not emptied either.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/tree-link").c_str()), 0);
    // The link itself is no folder to this call, so it fails instead of working on the target.
    EXPECT_FALSE(RemoveDirectoryTree((dir + "/tree-link").c_str(), 1));
    EXPECT_EQ(GetPathType((outside + "/keep").c_str()), kPathFile);
}

TEST(FileTest, FileTimesAndPositions) {
    const std::string path = kobtest::MakeTempDir() + "/f";
    StreamRecord* f = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x0403, &f));
    uint32_t n = 10;
    ASSERT_TRUE(Write(f, "0123456789", &n));
    int64_t pos = -1;
    ASSERT_TRUE(GetPosition(f, &pos));
    EXPECT_EQ(pos, 10);
    // Cuts the file to 4 bytes, counted from its start.
    ASSERT_TRUE(SetEndOfFile(f, 4, 0));
    EXPECT_EQ(GetInfo(f)->size, 4u);
    // Counts from the end: the file now has 4 bytes, so -2 leads to position 2.
    ASSERT_TRUE(SetPosition(f, -2, 2));
    ASSERT_TRUE(GetPosition(f, &pos));
    EXPECT_EQ(pos, 2);
    const Kobrinth::Time::Timestamp t = Kobrinth::Posix::FromPosixTime(1500000000);
    ASSERT_TRUE(SetFileTimes(f, t));
    EXPECT_TRUE(Flush(f));
    Close(f);
    // The times are read back by path after the close, so they must have reached the file system
    // and not only the open record.
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.time2, t);
    EXPECT_EQ(Kobrinth::Posix::ToPosixTime(t), 1500000000);
}

// Files and folders are created in turn, yet both files must be delivered before the folders. The
// order within each group is left open.
TEST(FileTest, DirectoryListingFilesFirst) {
    const std::string dir = kobtest::MakeTempDir();
    ASSERT_TRUE(MakeDirectory((dir + "/sub1").c_str(), 0));
    kobtest::WriteFile(dir + "/f1", "x");
    ASSERT_TRUE(MakeDirectory((dir + "/sub2").c_str(), 0));
    kobtest::WriteFile(dir + "/f2", "x");
    std::vector<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(ForEachFile(
        dir.c_str(), &seen,
        [](const DirectoryEntry* e) {
            // The callback cannot capture, so the list comes in through the context pointer.
            static_cast<std::vector<std::pair<std::string, bool>>*>(e->context)
                ->emplace_back(e->name, e->isDirectory != 0);
            return true;
        },
        1));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen[0].second);
    EXPECT_FALSE(seen[1].second);
    EXPECT_TRUE(seen[2].second);
    EXPECT_TRUE(seen[3].second);
    EXPECT_FALSE(IsDirectoryEmpty(dir.c_str()));
    EXPECT_TRUE(IsDirectoryEmpty((dir + "/sub1").c_str()));
    // The listing fails before there is an entry to deliver, so the null callback is not called.
    EXPECT_FALSE(ProcessDirFast((dir + "/missing").c_str(), nullptr, nullptr, 1));
    EXPECT_GT(GetLastError(), 100);
}

TEST(FileTest, CreateDirectoryModes) {
    const std::string dir = kobtest::MakeTempDir();
    // With the mask 022 the plain folder gets 0777 less 022, which is 0755. The open one must
    // reach 01777 in spite of it.
    const mode_t old = ::umask(022);
    EXPECT_TRUE(CreateDirectory((dir + "/plain").c_str(), 0, 0));
    EXPECT_TRUE(CreateDirectory((dir + "/open").c_str(), 0, 1));
    // Setting the old mask back returns the one in force, so this line restores and checks at
    // once.
    EXPECT_EQ(::umask(old), 022);  // the mask was never changed
    EXPECT_EQ(ModeOf(dir + "/plain"), 0755u);
    // Open to every user, with the sticky bit: nobody removes another's files.
    EXPECT_EQ(ModeOf(dir + "/open"), 01777u);
    EXPECT_TRUE(CreateDirectory((dir + "/plain").c_str(), 0, 0));  // already there
    // Without the flag for parents, the missing "a" makes the call fail with code 8.
    EXPECT_FALSE(CreateDirectory((dir + "/a/b").c_str(), 0, 0));
    EXPECT_EQ(GetLastError(), 8);
    kobtest::WriteFile(dir + "/file", "x");
    // Creating parents does not help when one of them is a regular file.
    EXPECT_FALSE(CreateDirectory((dir + "/file/sub").c_str(), 1, 0));
    // Full permissions go to the named folder only: the parents made on the
    // way keep the ordinary mode.
    const mode_t again = ::umask(022);
    EXPECT_TRUE(CreateDirectory((dir + "/p1/p2/leaf").c_str(), 1, 1));
    ::umask(again);
    EXPECT_EQ(ModeOf(dir + "/p1"), 0755u);
    EXPECT_EQ(ModeOf(dir + "/p1/p2"), 0755u);
    EXPECT_EQ(ModeOf(dir + "/p1/p2/leaf"), 01777u);
}

// A path that does not exist yet is measured at an ancestor that does, here the temporary folder.
// An empty path, or a relative one that is missing, gives 0.
TEST(FileTest, FreeSpaceOfMissingDescendant) {
    const std::string dir = kobtest::MakeTempDir();
    EXPECT_GT(GetFreeSpace((dir + "/a/b/c").c_str()), 0u);
    EXPECT_EQ(GetFreeSpace(""), 0u);
    EXPECT_EQ(GetFreeSpace("relative-missing"), 0u);
}

TEST(FileTest, PreallocateTable) {
    const std::string dir = kobtest::MakeTempDir();
    const bool root = ::geteuid() == 0;
    // Added to the plain mode 0x0402, 0x2000 asks for the fast way and 0x4000 for the slow one.
    // The fast way succeeds only for root here. With both bits set, another user falls back to the
    // slow way and the status tells that the space was written; with neither, the call fails.
    struct Case {
        const char* name;
        uint32_t mode;
        bool ok;
        uint32_t status;
    } cases[] = {
        {"fast", 0x2402, root, root ? kPreallocateReserved : kPreallocateFailed},
        {"fast then slow", 0x6402, true, root ? kPreallocateReserved : kPreallocateWritten},
        {"slow", 0x4402, true, kPreallocateWritten},
        {"neither", 0x0402, false, kPreallocateFailed},
    };
    for (const Case& c : cases) {
        PreallocateParams p;
        p.size = 3000000;
        const std::string path = dir + "/" + c.name;
        EXPECT_EQ(Preallocate(path.c_str(), c.mode, &p), c.ok) << c.name;
        EXPECT_EQ(p.status, c.status) << c.name;
        if (c.ok) {
            FileInfo info{};
            ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
            EXPECT_EQ(info.size, 3000000u) << c.name;
        }
    }
    // Cancelling through the progress callback.
    PreallocateParams p;
    p.size = 3000000;
    int calls = 0;
    p.context = &calls;
    // Returning false cancels. The counter reaches 1 and then 2, and 2 < 2 is false, so the work
    // stops at the second call.
    p.progress = [](uint64_t, void* ctx) { return ++*static_cast<int*>(ctx) < 2; };
    EXPECT_FALSE(Preallocate((dir + "/cancel").c_str(), 0x4402, &p));
    EXPECT_EQ(p.status, kPreallocateCancelled);
    EXPECT_EQ(GetLastError(), 9);
    EXPECT_EQ(calls, 2);
    // A longer file is cut down to the size.
    kobtest::WriteFile(dir + "/long", std::string(5000, 'x'));
    PreallocateParams q;
    q.size = 100;
    EXPECT_TRUE(Preallocate((dir + "/long").c_str(), 0x5003, &q));
    EXPECT_EQ(q.status, kPreallocateWritten);
    EXPECT_EQ(kobtest::ReadFile(dir + "/long").size(), 100u);
}

// The file is locked by a second process, so the parent sees it as an outsider would. Two pipes
// set the order: the child reports that it has opened the file, then keeps it open until the
// parent has finished its checks.
TEST(FileTest, AdvisoryLocksBetweenProcesses) {
    const std::string dir = kobtest::MakeTempDir();
    const std::string path = dir + "/lock";
    kobtest::WriteFile(path, "");
    // Locking is off by default and is switched on before the fork, so both processes use it.
    const uint8_t previous = SetLockingEnabled(1);
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(IsLocked(path.c_str()));
    EXPECT_EQ(GetLastError(), 8);

    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StreamRecord* f = nullptr;
        // The child makes no test assertion; it sends its result as one byte for the parent to
        // judge.
        const char ok = Open(path.c_str(), 0x0403, &f) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried to open the file. Without this wait the checks could run
    // before the lock is taken.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_TRUE(IsLocked(path.c_str()));
    StreamRecord* f = nullptr;
    SetLastError(0);
    // A second open for writing fails with code 4 while the child holds the file.
    EXPECT_FALSE(Open(path.c_str(), 0x0402, &f));
    EXPECT_EQ(GetLastError(), 4);
    EXPECT_TRUE(Open(path.c_str(), 0x1005, &f));  // shared reading takes no lock
    Close(f);
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    // The child's lock goes when its process ends, so the last check has to wait for that.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(IsLocked(path.c_str()));
    // The setting holds for the whole process, so it is switched off again for the other tests.
    SetLockingEnabled(0);
    EXPECT_FALSE(IsLocked((dir + "/missing").c_str()));
    EXPECT_EQ(GetLastError(), 8);
}

TEST(FileTest, ReservedAndUnsupportedOperations) {
    const std::string path = kobtest::MakeTempDir() + "/f";
    StreamRecord* f = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x0403, &f));
    EXPECT_FALSE(SetSparse(f, 1));
    EXPECT_FALSE(ZeroRange(f, 0, 10));
    EXPECT_FALSE(IsSparseSupported("/"));
    Request r;
    r.operation = kOpReserved3;
    SetLastError(0);
    LayerRef stack;
    AcquireStack(stack);
    // A reserved operation fails with a code of its own, 9, unlike a request no layer handles,
    // which leaves the last error alone.
    EXPECT_FALSE(Dispatch(&stack, &r));
    EXPECT_EQ(GetLastError(), 9);
    EXPECT_TRUE(SetNoCache(f, kModeNoCache));
    Close(f);
    EXPECT_TRUE(Delete(path.c_str()));
    EXPECT_FALSE(Delete(path.c_str()));
}

}  // namespace

namespace {

// Reads through the C library and not through the layer stack, so the result does not depend on
// the code being tested. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Opens that write and may create a file never follow a link planted at the
// name, and never truncate or write what the link points to; reading an
// existing file through a link still works.
TEST(FileTest, WriteOpensRefusePlantedLinks) {
    const std::string dir = kobtest::MakeTempDir("plant");
    const std::string victim = dir + "/victim";
    {
        FILE* f = std::fopen(victim.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
    }
    // The rows that write give no kModeExisting and could therefore create the file. That is the
    // case in which a link at the name must be refused.
    struct Case {
        const char* what;
        uint32_t mode;
        bool opens;
    } cases[] = {
        {"write, created when missing", kModeWrite, false},
        {"read-write, created", kModeRead | kModeWrite, false},
        {"create (truncating)", kModeWrite | kModeCreate, false},
        {"truncate", kModeRead | kModeWrite | kModeTruncate, false},
        {"write without lock", kModeWriteNoLock, false},
        {"read of an existing file", kModeRead | kModeExisting, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each row gets a link of its own, since symlink fails when the name is taken.
        const std::string link = dir + "/link" + std::to_string(i++);
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        StreamRecord* h = nullptr;
        const bool opened = Open(link.c_str(), c.mode, &h);
        EXPECT_EQ(opened, c.opens) << c.what;
        if (opened) Close(h);
        // Checked after refused opens too: an open that truncated first and failed later would
        // leave the file empty.
        EXPECT_EQ(ReadWhole(victim), "precious") << c.what;
    }
}

// A file another user planted at the name is not ours to write (only
// testable where the test may hand a file to another user).
TEST(FileTest, WriteOpensRefuseAnotherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const std::string path = kobtest::MakeTempDir("owner") + "/theirs";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("theirs", f);
        std::fclose(f);
    }
    ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
    StreamRecord* h = nullptr;
    // Permissions alone would let root write here, so the refusal has to come from comparing the
    // owner.
    EXPECT_FALSE(Open(path.c_str(), kModeWrite | kModeCreate, &h));
    EXPECT_EQ(ReadWhole(path), "theirs");
}

}  // namespace

namespace {

// A listing layer that, as the walk is handed the folder "sub", swaps that
// folder for a link to another folder: the race of an attacker between
// listing and descent.
std::string g_swapTree, g_swapTarget;
// Holds the callback of the listing started last, so that SwapOnDelivery can hand each entry on to
// it.
DirectoryCallback g_innerCallback = nullptr;

bool SwapOnDelivery(const DirectoryEntry* e) {
    // The swap happens only while g_swapTree is set, so it takes place once, at the first delivery
    // of "sub".
    if (e->isDirectory && std::strcmp(e->name, "sub") == 0 && !g_swapTree.empty()) {
        const std::string sub = g_swapTree + "/sub";
        ::rename(sub.c_str(), (g_swapTree + "-moved").c_str());
        ::symlink(g_swapTarget.c_str(), sub.c_str());
        // Stops a second swap and tells the test that the first one took place.
        g_swapTree.clear();
    }
    // The entry still says directory, but its name now leads to the link. The walk therefore goes
    // on with outdated knowledge.
    return g_innerCallback(e);
}

bool SwappingList(LayerRef* cursor, Request* r) {
    g_innerCallback = r->callback;
    // Puts the swapping callback in front of the walk's own before the layers below produce the
    // listing.
    r->callback = &SwapOnDelivery;
    return Forward(cursor, r);
}

OperationTable MakeSwapping() {
    OperationTable t{};
    t.slots[kOpProcessDirFast / 4] = &SwappingList;
    return t;
}
const OperationTable kSwapping = MakeSwapping();

TEST(FileTest, TreeDeleteDoesNotFollowAFolderSwappedForALink) {
    const std::string dir = kobtest::MakeTempDir();
    const std::string outside = dir + "/outside";
    ASSERT_TRUE(MakeDirectory(outside.c_str(), 1));
    kobtest::WriteFile(outside + "/keep", "x");
    const std::string tree = dir + "/tree";
    ASSERT_TRUE(MakeDirectory((tree + "/sub").c_str(), 1));
    kobtest::WriteFile(tree + "/sub/f", "x");
    g_swapTree = tree;
    g_swapTarget = outside;
    PushLayer(GetStack(), &kSwapping);
    // The result is not checked, since what matters is that the file outside the tree survives.
    RemoveDirectoryTree(tree.c_str(), 1);
    EXPECT_TRUE(PopLayer(GetStack(), &kSwapping));
    // Without this check the test would also pass if "sub" had never been delivered and nothing
    // had been swapped.
    EXPECT_TRUE(g_swapTree.empty()) << "the swap did not happen";
    EXPECT_EQ(GetPathType((outside + "/keep").c_str()), kPathFile);
}

}  // namespace
