// The counting semaphore and the shared immutable text.

#include "core/Semaphore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/SharedText.h"

using namespace Kobrinth;

namespace {

TEST(SemaphoreTest, PostWaitAndTimedWaitCount) {
    // Each row: the initial count and posts, then which zero-time-out takes
    // succeed in a row.
    struct Case {
        uint32_t initial;
        int posts;
        int takes;  // attempts made
        int taken;  // expected successes
    } cases[] = {
        {0, 0, 1, 0},
        {0, 1, 2, 1},
        {0, 3, 4, 3},  // counts add up (unlike an event)
        {2, 1, 4, 3},
    };
    for (const Case& c : cases) {
        Lock::Semaphore s(c.initial);
        ASSERT_TRUE(s.IsOpen());
        for (int i = 0; i < c.posts; ++i) EXPECT_TRUE(Lock::SemaphorePost(&s));
        int taken = 0;
        for (int i = 0; i < c.takes; ++i) taken += Lock::SemaphoreWaitTimeout(0, &s) ? 1 : 0;
        EXPECT_EQ(taken, c.taken) << c.initial << "+" << c.posts;
    }
    Lock::Semaphore s;
    EXPECT_EQ(Lock::SemaphoreWaitTimeout(5, &s), nullptr);  // nobody posts: times out
    Lock::SemaphorePost(&s);
    Lock::SemaphoreWait(&s);  // takes the posted count without blocking
    std::thread poster([&] { Lock::SemaphorePost(&s); });
    EXPECT_EQ(Lock::SemaphoreWaitTimeout(5000, &s), &s);  // woken by the other thread
    poster.join();
}

TEST(SemaphoreTest, KeepsItsNameUntilDestroyedAndOpensByName) {
    std::string name;
    {
        Lock::Semaphore created;
        name = created.Name();
        ASSERT_EQ(name.size(), std::strlen("com.kobrinth.sem-") + 8);
        EXPECT_EQ(name.rfind("com.kobrinth.sem-", 0), 0u);
        Lock::Semaphore opened(Lock::Semaphore::OpenByName{name.c_str()});
        ASSERT_TRUE(opened.IsOpen());
        Lock::SemaphorePost(&opened);
        EXPECT_EQ(Lock::SemaphoreWaitTimeout(0, &created), &created);  // the same semaphore
        // Closing a holder that only opened it leaves the name.
    }
    // The creator removed the name.
    Lock::Semaphore gone(Lock::Semaphore::OpenByName{name.c_str()});
    EXPECT_FALSE(gone.IsOpen());
    Lock::Semaphore none(Lock::Semaphore::OpenByName{""});
    EXPECT_FALSE(none.IsOpen());
}

TEST(SemaphoreTest, WithoutANamedSemaphoreFallsBackToAnUnnamedOne) {
    // A name with a slash inside cannot be a named semaphore.
    Lock::Semaphore s;
    Lock::SemaphoreDestroy(&s);
    ASSERT_TRUE(Lock::SemaphoreCreate(&s, 1, "no/such-%08x"));
    EXPECT_TRUE(s.IsOpen());
    EXPECT_STREQ(s.Name(), "");
    EXPECT_EQ(Lock::SemaphoreWaitTimeout(0, &s), &s);
    EXPECT_EQ(Lock::SemaphoreWaitTimeout(0, &s), nullptr);
    Lock::SemaphorePost(&s);
    EXPECT_EQ(Lock::SemaphoreWaitTimeout(0, &s), &s);
}

TEST(SharedTextTest, CopiesShareOneBlockAndLiteralsHaveNone) {
    char source[] = "hello";
    String::SharedText a(source);
    source[0] = 'J';  // a copy was made
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_EQ(a.UseCount(), 1);
    {
        String::SharedText b = a;
        String::SharedText c;
        c = b;
        EXPECT_EQ(a.UseCount(), 3);
        EXPECT_EQ(b.c_str(), a.c_str());
        String::SharedText& self = c;
        c = self;  // self-assignment keeps it
        EXPECT_EQ(a.UseCount(), 3);
    }
    EXPECT_EQ(a.UseCount(), 1);
    static const char kLiteral[] = "fixed";
    String::SharedText lit(String::SharedText::Literal{kLiteral});
    EXPECT_EQ(lit.c_str(), kLiteral);
    EXPECT_EQ(lit.UseCount(), 0);
    a = lit;  // the last holder of the block lets go: freed
    EXPECT_EQ(a.c_str(), kLiteral);
    String::SharedText empty(static_cast<const char*>(nullptr));
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
