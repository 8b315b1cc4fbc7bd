// A download killed midway resumes from the partial file's trailer: a
// child process fetches and flushes the first half of a package, fetches a
// little more and dies without closing anything; a restart fetches only
// what was not recorded as stored.  Runs in its own process, so that the
// child is forked before any HTTP or streaming thread exists.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/File.h"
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
[[noreturn]] void DownloadAndDie(const Package& pkg) {
  if (!InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr)) _exit(10);
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file)) _exit(11);
  if (!RequestData(file, 0, 2 * kSplit, nullptr, 0)) _exit(12);
  if (!Kobrinth::File::Flush(file)) _exit(13);
  if (!RequestData(file, 2 * kSplit, kSplit / 4, nullptr, 0)) _exit(14);
  _exit(0);  // killed: nothing closed, nothing shut down
}

TEST(StreamingResumeTest, RestartResumesFromTheTrailerWithoutFetchingStoredChunksAgain) {
  Package pkg(4 * kSplit + 1000);
  // The child's last fetch must stop inside part 2: no read-ahead.
  Kobrinth::Storage::SetReadAheadBytes(0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) DownloadAndDie(pkg);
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
