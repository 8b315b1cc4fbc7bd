// A download killed midway resumes from the partial file's trailer: a
// child process fetches and flushes the first half of a package, fetches a
// little more and dies without closing anything; a restart fetches only
// what was not recorded as stored.  The child is this test program started
// again, with a filter that runs only its part.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/File.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/StorageThread.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/StreamingTestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
using streamtest::kSplit;
using streamtest::Package;

bool Requested(const std::vector<std::string>& targets, const std::string& part) {
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i].size() >= part.size() && targets[i].compare(targets[i].size() - part.size(), part.size(), part) == 0)
      return true;
  return false;
}

// The child: fetch and flush parts 0 and 1, fetch into part 2, die.
[[noreturn]] void DownloadAndDie(const char* manifest, const char* dataDir, const char* localPath) {
  // The last fetch must stop inside part 2: no read-ahead.
  Kobrinth::Storage::SetReadAheadBytes(0);
  Kobrinth::Storage::ChunkBufferPool::Init();
  if (!InitializeStreaming(manifest, dataDir, nullptr, nullptr)) _exit(10);
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(localPath, 0x1005, &file)) _exit(11);
  if (!RequestData(file, 0, 2 * kSplit, nullptr, 0)) _exit(12);
  if (!Kobrinth::File::Flush(file)) _exit(13);
  if (!RequestData(file, 2 * kSplit, kSplit / 4, nullptr, 0)) _exit(14);
  _exit(0);  // killed: nothing closed, nothing shut down
}

// The child's part, run in a process of its own (this program started
// again): a forked copy of a process whose server threads are running may
// find a lock of the allocator taken by a thread it does not have.
TEST(StreamingResumeTest, DISABLED_ChildDownloadsAndDies) {
  const char* manifest = std::getenv("KOB_RESUME_MANIFEST");
  const char* dataDir = std::getenv("KOB_RESUME_DATA");
  const char* localPath = std::getenv("KOB_RESUME_LOCAL");
  if (!manifest || !dataDir || !localPath) GTEST_SKIP() << "only run as the child of the resume test";
  DownloadAndDie(manifest, dataDir, localPath);
}

pid_t StartChild(const Package& pkg) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  const std::string filter = "--gtest_filter=StreamingResumeTest.DISABLED_ChildDownloadsAndDies";
  const std::string disabled = "--gtest_also_run_disabled_tests";
  const std::string local = pkg.LocalPath();
  ::setenv("KOB_RESUME_MANIFEST", pkg.manifest.c_str(), 1);
  ::setenv("KOB_RESUME_DATA", pkg.dataDir.c_str(), 1);
  ::setenv("KOB_RESUME_LOCAL", local.c_str(), 1);
  char* argv[] = {self, const_cast<char*>(filter.c_str()), const_cast<char*>(disabled.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(self, argv);
    _exit(127);
  }
  ::unsetenv("KOB_RESUME_MANIFEST");
  ::unsetenv("KOB_RESUME_DATA");
  ::unsetenv("KOB_RESUME_LOCAL");
  return child;
}

TEST(StreamingResumeTest, RestartResumesFromTheTrailerWithoutFetchingStoredChunksAgain) {
  Package pkg(4 * kSplit + 1000);
  const pid_t child = StartChild(pkg);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::vector<std::string> before = pkg.RequestedTargets();
  const std::vector<size_t> counts = pkg.RequestCounts();
  EXPECT_TRUE(Requested(before, "pkg.bin.0"));
  EXPECT_TRUE(Requested(before, "pkg.bin.1"));
  EXPECT_FALSE(Requested(before, "pkg.bin.3"));

  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  EXPECT_GE(GetFileLocalBytes(file), static_cast<uint64_t>(2 * kSplit));
  RequestStatus rs;
  ASSERT_TRUE(RequestData(file, 0, pkg.data.size(), &rs, 0));
  EXPECT_EQ(rs.code, 0u);
  std::string all(pkg.data.size(), '\0');
  ASSERT_TRUE(Kobrinth::File::ReadAtExact(file, all.data(), 0, static_cast<uint32_t>(all.size())));
  EXPECT_TRUE(all == pkg.data);

  // Only what the trailer did not record as stored was fetched again.
  const std::vector<std::string> after = pkg.RequestedTargets(counts);
  EXPECT_FALSE(after.empty());
  EXPECT_FALSE(Requested(after, "pkg.bin.0"));
  EXPECT_FALSE(Requested(after, "pkg.bin.1"));
  EXPECT_TRUE(Requested(after, "pkg.bin.3"));
  EXPECT_TRUE(Kobrinth::File::Close(file));
  ShutdownStreaming();

  // Complete now: a third start fetches nothing.
  const size_t done = pkg.RequestCount();
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  EXPECT_EQ(GetFileLocalBytes(file), pkg.data.size());
  EXPECT_TRUE(RequestData(file, 0, pkg.data.size(), nullptr, 0));
  EXPECT_EQ(pkg.RequestCount(), done);
  EXPECT_TRUE(Kobrinth::File::Close(file));
  ShutdownStreaming();
}

}  // namespace
