/*
 * Checks how thread names are shortened to what the system accepts, first as plain text and then
 * on a live thread. SystemThreadName writes the short form into a caller's buffer, and
 * NameCurrentThread applies it to the calling thread. The same name, "Streaming Storage Thread",
 * goes through both ways and must give the same result.
 */
#include "platform/ThreadName.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

using namespace Kobrinth::Platform;

namespace {

struct NameCase {
  const char* name;
  const char* system;
};

// 64 bytes leave ample room beyond the 15 characters, so any shortening seen comes from the name
// rules and not from this buffer.
std::string SystemName(const char* name) {
  char buffer[64];
  SystemThreadName(name, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

// Every name the system is given fits its 15 characters; names that fit stay.
TEST(ThreadNameTest, LongNamesGetAShortFormThatTheSystemTakes) {
  // "Monitor 4194304" is 7 + 1 + 7 = 15 characters, so a seven-digit process number just fits.
  // "Faulting Worker A" has 17 characters and its first 15 end exactly at a word; a single long
  // word has no such end and is cut at 15.
  const NameCase cases[] = {
      {"Bootstrapper", "Bootstrapper"},
      {"Streaming Fetch", "Streaming Fetch"},  // exactly 15
      {"", ""},
      {"Policy Handler Thread", "Policy Handler"},
      {"StreamingProcessThread", "StreamingProc"},
      {"Streaming Storage Thread", "Streaming Store"},
      {"Exception Handler", "Exception Hdlr"},
      {"Fatal Exception Handler", "Fatal Exc Hdlr"},
      {"Async Signal Handler", "Async Signal"},
      {"Kobrinth Parallel Worker", "Parallel Worker"},
      {"Kobrinth Thread Pool Worker", "Pool Worker"},
      {"Process Monitor Thread (PID: 4194304)", "Monitor 4194304"},
      // Unknown names: "Kobrinth " and "Thread" go, then a cut at a word end.
      {"Kobrinth Other Thread", "Other Thread"},
      {"Kobrinth Long Named Thread", "Long Named"},
      {"Debug Crash Thread", "Debug Crash"},
      {"Faulting Worker A", "Faulting Worker"},
      {"SomeVeryLongSingleWordName", "SomeVeryLongSin"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string system = SystemName(c.name);
    EXPECT_EQ(system, c.system);
    EXPECT_LE(system.size(), kSystemThreadNameLength);
  }
}

TEST(ThreadNameTest, ShortBufferAndNullAreSafe) {
  // Six bytes hold five characters and the terminator, hence "Boots".
  char small[6];
  SystemThreadName("Bootstrapper", small, sizeof small);
  EXPECT_STREQ(small, "Boots");
  // With room for one byte only the terminator fits, and it must overwrite the 'x'.
  char one[1] = {'x'};
  SystemThreadName("Bootstrapper", one, sizeof one);
  EXPECT_EQ(one[0], 0);
  SystemThreadName(nullptr, small, sizeof small);
  EXPECT_STREQ(small, "");
}

// The kernel refuses a name longer than 15 outright; the short form is taken.
TEST(ThreadNameTest, TheCallingThreadCarriesTheShortForm) {
  // A thread of its own keeps the test runner's name unchanged. The join comes before the
  // comparison, so the write to seen is complete when it is read.
  std::string seen;
  std::thread([&seen] {
    NameCurrentThread("Streaming Storage Thread");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "Streaming Store");
}
