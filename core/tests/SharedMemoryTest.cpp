// Shared-memory names and segments, and the memory pool's life cycle.

#include "core/SharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/MD5.h"
#include "core/MD5ToHexString.h"
#include "core/Memory.h"
#include "core/Module.h"

namespace {

using namespace Kobrinth::SharedMemory;

std::string Name(const char* base, int32_t number) {
    // 32 hex digits and the terminator.
    char out[33];
    EXPECT_TRUE(MakeName(base, number, out));
    return out;
}

// Computes the digest without MakeName, so the tests can state which text a name must be the hash
// of.
std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    Kobrinth::MD5::Digest(digest, text.data(), text.size());
    char out[33];
    EXPECT_TRUE(Kobrinth::MD5ToHexString(digest, out, sizeof out));
    return out;
}

TEST(SharedMemoryTest, HexStringOfDigest) {
    const uint8_t digest[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54,
                                0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xFF, 0x7F, 0x80};
    char out[33];
    std::memset(out, 'Z', sizeof out);
    EXPECT_FALSE(Kobrinth::MD5ToHexString(digest, out, 32));
    // 32 bytes leave no room for the terminator; the call fails before it writes anything.
    EXPECT_EQ(out[0], 'Z');
    ASSERT_TRUE(Kobrinth::MD5ToHexString(digest, out, 33));
    EXPECT_STREQ(out, "0001ABCDEF1032547698BADCFEFF7F80");
    // RFC 1321: MD5("abc").
    EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(SharedMemoryTest, NameTable) {
    struct Case {
        const char* a;
        const char* b;
        int32_t numberA, numberB;
        bool same;
    } cases[] = {
        {"C:\\Games\\Data.vpk", "c:/games/data.vpk", 3, 3, true},
        {"/Users/Me/File", "/users/me/file", 0, 0, true},
        {"/users/me/file", "/users/me/file", 0, 1, false},
        {"/a/b", "/a/c", 0, 0, false},
    };
    // Case and the kind of slash do not matter, but the number does: rows one and two match, while
    // row three differs only by 0 against 1.
    for (const Case& c : cases) EXPECT_EQ(Name(c.a, c.numberA) == Name(c.b, c.numberB), c.same) << c.a << " / " << c.b;
    // The hashed text is the folded base followed by the decimal number. A null base counts as
    // empty, giving "5", and a negative number keeps its sign, giving "a/b/c-2".
    EXPECT_EQ(Name("abc", 7), Md5Hex("abc7"));
    EXPECT_EQ(Name(nullptr, 5), Md5Hex("5"));
    EXPECT_EQ(Name("A\\b/C", -2), Md5Hex("a/b/c-2"));
    // Bases that share their first 1023 characters still name different segments.
    const std::string longA = std::string(1100, 'x') + "a", longB = std::string(1100, 'x') + "b";
    EXPECT_NE(Name(longA.c_str(), 0), Name(longB.c_str(), 0));
    char small[32];
    EXPECT_FALSE(MakeName("abc", 1, small, sizeof small));
}

TEST(SharedMemoryTest, OpenMapsHeaderAndData) {
    // Segment names are shared by the whole system, so the process id keeps parallel runs apart.
    const std::string name = "/kobtest-" + std::to_string(::getpid()) + "-seg";
    Segment* seg = Open(name.c_str(), 100);
    ASSERT_NE(seg, nullptr);
    const uint32_t h = HeaderLength();
    // The header takes one full page because mmap accepts only page-aligned offsets, and the data
    // is mapped behind it. With 4096-byte pages the object is 4196 bytes long.
    EXPECT_EQ(h, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GE(h, kHeaderBytes);
    struct stat st {};
    ASSERT_EQ(::fstat(seg->descriptor, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(h + 100));
    // Only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The value -1 is what mmap returns on failure.
    ASSERT_NE(seg->data, reinterpret_cast<void*>(-1));
    ASSERT_NE(seg->header, reinterpret_cast<void*>(-1));
    std::memcpy(seg->data, "data!", 6);
    std::memcpy(seg->header, "head!", 6);

    // A second process sees both regions through the same name.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, as a failed expectation in it would not reach the
    // parent.
    if (child == 0) {
        Segment* other = Open(name.c_str(), 100);
        const bool ok =
            other && std::memcmp(other->data, "data!", 6) == 0 && std::memcmp(other->header, "head!", 6) == 0;
        // Writing back shows that sharing works in both directions; the parent reads it after
        // waitpid.
        if (other) std::memcpy(other->data, "child", 6);
        Close(other);
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_STREQ(static_cast<const char*>(seg->data), "child");
    Close(seg);
    // Closing does not remove the object; removal by name does.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(Remove(name.c_str()));
    EXPECT_FALSE(Remove(name.c_str()));
}

TEST(SharedMemoryTest, UnusableNameGivesNothing) {
    struct Case {
        const char* name;
        uint32_t size;
    } cases[] = {{"/kob/test/bad", 100}, {"", 100}, {nullptr, 100}};
    // An inner slash, an empty name and a null one all give null.
    for (const Case& c : cases) EXPECT_EQ(Open(c.name, c.size), nullptr) << (c.name ? c.name : "null");
    const std::string name = "/kobtest-" + std::to_string(::getpid()) + "-empty";
    EXPECT_EQ(Open(name.c_str(), 0), nullptr);  // no data region to map
    // Clears whatever the failed Open may have left under the name, so the result is not checked.
    Remove(name.c_str());
}

int g_memoryShutdowns = 0;
void CountMemoryShutdown() { ++g_memoryShutdowns; }

TEST(SharedMemoryTest, PoolHoldsTheMemoryModule) {
    using namespace Kobrinth::System;
    // Registered before the pool is created, so the shutdown it causes is counted.
    SetModuleShutdown("Kobrinth::Memory", &CountMemoryShutdown);
    Kobrinth::Memory::Pool pool;
    pool.Create();
    EXPECT_EQ(GetModule("Kobrinth::Memory")->useCount, 1);
    // The pool still holds one use, so the module must stay up.
    ShutdownModules();
    EXPECT_EQ(g_memoryShutdowns, 0);
    Kobrinth::Memory::SubPool* s = pool.FindOrAddSubPool(64);
    ASSERT_NE(s, nullptr);
    // Sub-pools are found by block size: 64 gives the same one again, 128 another.
    EXPECT_EQ(pool.FindOrAddSubPool(64), s);
    EXPECT_NE(pool.FindOrAddSubPool(128), s);
    for (int i = 0; i < 3; ++i) {
        // Taken from malloc and pushed at the front of the free list, since Destroy will free
        // them.
        auto* b = static_cast<Kobrinth::Memory::FreeBlock*>(std::malloc(64));
        b->next = s->freeBlocks;
        s->freeBlocks = b;
    }
    pool.Destroy();  // frees blocks and sub-pools (checked by the leak checker)
    EXPECT_EQ(pool.chain, nullptr);
    // Destroy gave back the last use, which ran the shutdown once.
    EXPECT_EQ(g_memoryShutdowns, 1);
    EXPECT_GT(GetPhysicalMemorySize(), 0u);
}

// A segment somebody else made first under the name (here: one opened to
// others) is refused, never shared.
TEST(SharedMemoryTest, ASegmentOpenToOthersIsRefused) {
    const std::string name = "/kobtest-" + std::to_string(::getpid()) + "-planted";
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // fchmod sets the mode outright, whereas the umask could strip bits from the mode given to
    // shm_open.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    EXPECT_EQ(Open(name.c_str(), 100), nullptr);
    // The refused object is left in place, so removing it still succeeds.
    EXPECT_TRUE(Remove(name.c_str()));
}

}  // namespace
