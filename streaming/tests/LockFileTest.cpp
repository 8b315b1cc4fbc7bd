// Lock files: one owner among processes, stale locks, release order.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/Time.h"
#include "streaming/LockFile.h"
#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Storage::LockFile;

// Runs body in a child process; its result is the child's exit code.
template <typename F>
pid_t Spawn(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Makes the lock file look as if its owner's last heartbeat was long ago.
void AgeLockFile(const std::string& path, int64_t seconds) {
  Kobrinth::File::StreamRecord* h = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(path.c_str(), 0x1005, &h));
  ASSERT_TRUE(Kobrinth::File::SetFileTimes(h, Kobrinth::Time::Now() - seconds * 1000000000ll));
  Kobrinth::File::Close(h);
}

TEST(LockFileTest, OneOwnerWithinAProcess) {
  const std::string path = kobtest::MakeTempDir("lock") + "/f.lock";
  LockFile first(path);
  EXPECT_FALSE(first.IsMissing());
  const int32_t before =
      Kobrinth::Debug::GetErrorContext()->chain ? Kobrinth::Debug::GetErrorContext()->chain->depth : -1;
  LockFile second(path);
  EXPECT_TRUE(second.IsMissing());
  EXPECT_EQ(Kobrinth::File::GetLastError(), 3);
  const auto* report = Kobrinth::Debug::GetErrorContext()->chain;
  ASSERT_NE(report, nullptr);
  EXPECT_GT(report->depth, before);
  EXPECT_EQ(report->code, 3);
  EXPECT_EQ(report->severity, 2);
  EXPECT_EQ(std::string(report->text), "CreateLockFile - Fail to create lock: " + path);
  EXPECT_FALSE(second.IsStale(50)) << "a fresh heartbeat";
  EXPECT_FALSE(first.IsStale(50)) << "never stale for its owner";
  second.Release();
  EXPECT_EQ(Kobrinth::File::GetPathType(path.c_str()), 1u) << "a lock object without the lock deletes nothing";
  first.Release();
  EXPECT_EQ(Kobrinth::File::GetPathType(path.c_str()), 0u);
  EXPECT_TRUE(second.TryAcquire());
}

TEST(LockFileTest, TwoProcessesArbitrateOneLock) {
  const std::string path = kobtest::MakeTempDir("lock") + "/f.lock";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  LockFile parent(path);
  ASSERT_FALSE(parent.IsMissing());
  const pid_t child = Spawn([&] {
    LockFile mine(path);
    const char held = mine.IsMissing() ? 'n' : 'y';
    if (::write(toParent[1], &held, 1) != 1) return 2;
    char go;
    if (::read(toChild[0], &go, 1) != 1) return 2;
    // The parent has let go: now the lock is ours.
    return mine.TryAcquire() ? 0 : 1;
  });
  char held = 0;
  ASSERT_EQ(::read(toParent[0], &held, 1), 1);
  EXPECT_EQ(held, 'n') << "the parent holds it";
  parent.Release();
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  EXPECT_EQ(ExitCode(child), 0);
}

TEST(LockFileTest, StaleLockOfADeadOwnerIsTakenOver) {
  const std::string path = kobtest::MakeTempDir("lock") + "/f.lock";
  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t owner = Spawn([&] {
    LockFile mine(path);
    const char held = mine.IsMissing() ? 'n' : 'y';
    if (::write(toParent[1], &held, 1) != 1) return 2;
    ::pause();  // killed while holding the lock: the file stays behind
    return 0;
  });
  char held = 0;
  ASSERT_EQ(::read(toParent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  LockFile waiting(path);
  EXPECT_TRUE(waiting.IsMissing());
  AgeLockFile(path, 3600);
  EXPECT_TRUE(waiting.IsStale(50));
  EXPECT_FALSE(waiting.TryAcquire()) << "stale, but its owner still holds the advisory lock";
  ::kill(owner, SIGKILL);
  ExitCode(owner);
  EXPECT_EQ(Kobrinth::File::GetPathType(path.c_str()), 1u);
  EXPECT_TRUE(waiting.TryAcquire());
  EXPECT_FALSE(waiting.IsStale(50));
}

TEST(LockFileTest, NeverTwoOwners) {
  const std::string path = kobtest::MakeTempDir("lock") + "/f.lock";
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);  // owners now
  new (&shared[1]) std::atomic<int>(0);  // times two owners were seen
  constexpr int kChildren = 4, kRounds = 150;
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = Spawn([&] {
      int owned = 0;
      for (int i = 0; i < kRounds; ++i) {
        LockFile lock(path);
        if (lock.IsMissing()) continue;
        ++owned;
        if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
        ::usleep(50);
        shared[0].fetch_sub(1);
        lock.Release();  // name first, then the lock: the race this guards
      }
      return owned > 0 ? 0 : 3;
    });
  }
  int codes = 0;
  for (pid_t child : children) codes += ExitCode(child) == 100 ? 1 : 0;
  EXPECT_EQ(codes, 0);
  EXPECT_EQ(shared[1].load(), 0) << "two processes held the lock at once";
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

// Every handle that CreateLockFile gives out holds the lock, also when
// several threads take locks at once (a process-wide switch that each
// caller set and restored let some opens through unlocked).
TEST(LockFileTest, EveryHandleHoldsItsLockUnderThreads) {
  const std::string dir = kobtest::MakeTempDir("lockthreads");
  // The program sets up its file stack at start-up, before any thread runs.
  { LockFile warm(dir + "/warm.lock"); }
  std::atomic<int> unlocked{0}, taken{0};
  std::atomic<bool> done{false};
  // Another caller of the file API turning the process-wide switch off, as
  // a racing restore of it does, must not matter to a lock file.
  std::thread flipper([&] {
    while (!done) Kobrinth::File::SetLockingEnabled(0);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string path = dir + "/t" + std::to_string(t) + "-" + std::to_string(i) + ".lock";
        LockFile lock(path);
        if (lock.IsMissing()) continue;
        ++taken;
        // A second descriptor of the same file must not get the lock.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++unlocked;
          ::close(fd);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  flipper.join();
  EXPECT_EQ(taken.load(), 900);
  EXPECT_EQ(unlocked.load(), 0) << "a lock-file handle was not locked";
}

// A link planted where a lock file will be made is refused, and the file it
// points to keeps its content; a FIFO there does not stall the open.
TEST(LockFileTest, PlantedLinkOrFifoAtTheNameIsRefused) {
  const std::string dir = kobtest::MakeTempDir("lockplant");
  const std::string victim = dir + "/victim.txt";
  { std::ofstream(victim) << "precious"; }
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/a.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/b.lock").c_str(), 0600), 0);
  for (const char* name : {"/a.lock", "/b.lock"}) {
    LockFile lock(dir + name);
    EXPECT_TRUE(lock.IsMissing()) << name;
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

}  // namespace
