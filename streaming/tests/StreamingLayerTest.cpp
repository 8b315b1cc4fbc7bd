// The streaming API and the streaming file layer against stand-in download
// servers: a streamed file read through the core file API as if it were
// whole, requests stepping through a package, flushes, restarts, relative
// names without a change of the working directory, dead servers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "archive/StorageQuery.h"
#include "core/ErrorContext.h"
#include "core/File.h"
#include "streaming/FileStackStreaming.h"
#include "streaming/ManifestInfo.h"
#include "streaming/PartialFile.h"
#include "streaming/RequestQueue.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/StreamingStorageQuery.h"
#include "streaming/tests/ErrorChainSupport.h"
#include "streaming/tests/StorageTestSupport.h"
#include "streaming/tests/StreamingTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
using streamtest::Package;

using streamtest::ChainHas;

// The count goes in as the wanted length and comes back as the length read, so a short read yields
// a short string. A failed read yields an empty one, and ok tells it apart from an empty success.
std::string ReadAtText(Kobrinth::File::StreamRecord* file, int64_t offset, uint32_t count, bool* ok) {
  std::string out(count, '\0');
  uint32_t got = count;
  *ok = Kobrinth::File::ReadAt(file, out.data(), offset, &got);
  out.resize(*ok ? got : 0);
  return out;
}

// Names are map keys, so an entry reported twice would collapse into one and go unnoticed in a
// comparison of the maps.
bool ListEntry(const Kobrinth::File::DirectoryEntry* entry) {
  (*static_cast<std::map<std::string, int>*>(entry->context))[entry->name] = entry->isDirectory;
  return true;
}

class StreamingLayerTest : public ::testing::Test {
 protected:
  // The timeouts are settings outside the fixture, so TearDown puts back fixed values for the
  // tests that follow. It also shuts streaming down, which matters when a failed ASSERT leaves a
  // test body early.
  void SetUp() override {
    Kobrinth::Debug::SetErrorReport(nullptr);
    SetTransportTimeout(2000);
  }
  void TearDown() override {
    ShutdownStreaming();
    SetTransportTimeout(10000);
    SetTransportRetryWindow(30000);
  }
};

TEST_F(StreamingLayerTest, StreamedFileReadsAsIfWholeThroughTheFileApi) {
  Package pkg(300000);
  const std::string cwd = streamtest::WorkingDirectory();
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  EXPECT_EQ(streamtest::WorkingDirectory(), cwd);
  // While streaming runs, a second call succeeds without needing its manifest, so even a path that
  // does not exist returns true.
  EXPECT_TRUE(InitializeStreaming("/nowhere", nullptr, nullptr, nullptr));  // already running
  const std::string path = pkg.LocalPath();
  const uint64_t size = pkg.data.size();

  // Listed by the manifest before a byte is on disk.
  EXPECT_FALSE(Kobrinth::File::ExistsBelowStreaming(path.c_str()));
  EXPECT_EQ(Kobrinth::File::GetPathType(path.c_str()), Kobrinth::File::kPathFile);
  Kobrinth::File::FileInfo info{};
  ASSERT_TRUE(Kobrinth::File::GetPathInfo(path.c_str(), &info));
  EXPECT_EQ(info.size, size);
  std::map<std::string, int> listing;
  // One name exists only on disk and the other only in the manifest, so the listing below must
  // merge both sources.
  kobtest::WriteFile(pkg.dataDir + "/other.txt", "x");
  ASSERT_TRUE(Kobrinth::File::ProcessDirFast(pkg.dataDir.c_str(), &listing, &ListEntry, 0));
  EXPECT_EQ(listing, (std::map<std::string, int>{{"other.txt", 0}, {"pkg.bin", 0}}));
  uint64_t manifestSize = 0;
  EXPECT_TRUE(GetManifestFileSize(path.c_str(), &manifestSize));
  EXPECT_EQ(manifestSize, size);

  // Two spellings of one name share the open record.
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(path.c_str(), 0x1005, &file));
  // The backslash spelling must resolve to the same record, otherwise two records would each keep
  // their own view of one partial file.
  std::string other = path;
  for (char& c : other)
    if (c == '/') c = '\\';
  Kobrinth::File::StreamRecord* again = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(other.c_str(), 0x1005, &again));
  EXPECT_EQ(file, again);
  EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 1u);
  // Each Open needs its own Close. The first of the two leaves the record open, and the count
  // drops to zero only after the second, near the end of the test.
  EXPECT_TRUE(Kobrinth::File::Close(again));
  EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 1u);

  EXPECT_EQ(Kobrinth::File::GetInfo(file)->size, size);
  // Initialization swaps the archive library's storage query for the streaming one; after the
  // shutdown below the same cast must give null.
  EXPECT_NE(dynamic_cast<StorageQueryOfStreaming*>(&Kobrinth::Vexpak::GetStorageQuery()), nullptr);
  EXPECT_FALSE(Kobrinth::Vexpak::IsRangeLocal(file, 0, 100));
  EXPECT_TRUE(Kobrinth::Vexpak::GetStorageQuery().IsStreamedWritable(file));
  const uint32_t chunk = GetChunkSize();
  // The order of the cases matters, because each read leaves chunks local for the next. The first
  // makes chunk 0 local, so the second finds its first 4 bytes there and has to fetch the other
  // 96. The last one crosses local and remote stretches in a single call.
  struct Case {
    int64_t offset;
    uint32_t count;
    size_t expected;
  } cases[] = {
      {0, 100, 100},
      {chunk - 4, 100, 100},                     // 4 local bytes, then the next chunk unaligned
      {static_cast<int64_t>(size) - 4, 100, 4},  // cut at the end
      {5 * chunk, 3 * chunk, 3 * chunk},         // aligned run
      {0, static_cast<uint32_t>(size), size},    // everything, mixed
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::string got = ReadAtText(file, c.offset, c.count, &ok);
    ASSERT_TRUE(ok) << c.offset;
    EXPECT_TRUE(got == pkg.data.substr(static_cast<size_t>(c.offset), c.expected)) << c.offset;
  }
  // A read that starts exactly at the end fails instead of returning zero bytes. The flag starts
  // as true so that false can only come from the call.
  bool ok = true;
  ReadAtText(file, static_cast<int64_t>(size), 10, &ok);
  EXPECT_FALSE(ok);
  uint32_t count = 1;
  // Writes through the file API are refused even though IsStreamedWritable has answered true for
  // this record.
  EXPECT_FALSE(Kobrinth::File::WriteAt(file, "x", 0, &count));
  char byte;
  count = 1;
  // Reads without an explicit offset are refused as well, so callers must use ReadAt on a streamed
  // record.
  EXPECT_FALSE(Kobrinth::File::Read(file, &byte, &count));

  // The flush writes the queued chunks and the bits that cover them.
  EXPECT_TRUE(Kobrinth::File::Flush(file));
  EXPECT_TRUE(Kobrinth::Vexpak::IsRangeLocal(file, 0, size));
  EXPECT_EQ(GetFileLocalBytes(file), size);
  // The lookup by name answers with an int: 1 for local here, and 0 for a range marked remote in
  // the next test.
  EXPECT_EQ(IsRangeLocalByName(path.c_str(), 0, size), 1);

  // Deleting a streamed name leaves it alone.
  EXPECT_TRUE(Kobrinth::File::Delete(path.c_str()));
  // Delete reports success, yet the layers below still see the file.
  EXPECT_TRUE(Kobrinth::File::ExistsBelowStreaming(path.c_str()));
  EXPECT_TRUE(Kobrinth::File::Close(file));
  EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 0u);

  ShutdownStreaming();
  ShutdownStreaming();  // nothing more
  EXPECT_EQ(streamtest::WorkingDirectory(), cwd);
  EXPECT_FALSE(IsStreamingInitialized());
  // The archive library has its local answers again.
  EXPECT_EQ(dynamic_cast<StorageQueryOfStreaming*>(&Kobrinth::Vexpak::GetStorageQuery()), nullptr);
  // On disk: the bytes, then the bitfield and the trailer.
  const std::string disk = kobtest::ReadFile(path);
  // The file on disk is longer than the package because of what follows the data, so only the
  // first size bytes are compared.
  ASSERT_GT(disk.size(), size);
  EXPECT_TRUE(disk.substr(0, size) == pkg.data);
}

TEST_F(StreamingLayerTest, RequestsStepThroughThePackageChunkByChunk) {
  Package pkg(200000);
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  const uint64_t size = pkg.data.size(), step = GetChunkSize();
  std::vector<double> fractions;
  for (uint64_t offset = 0; offset < size; offset += step) {
    // The last step is cut to what is left, so no request runs past the end. With a step of 16384,
    // for example, the request at 196608 would cover 3392 bytes.
    const uint64_t length = std::min(step, size - offset);
    // A request may bring in more than it asked for, so later steps can already be local and add
    // no fraction.
    if (Kobrinth::Vexpak::IsRangeLocal(file, offset, length)) continue;
    RequestStatus status;
    ASSERT_TRUE(RequestData(file, offset, length, &status, 0)) << offset;
    EXPECT_EQ(status.code, 0u);
    fractions.push_back(static_cast<double>(GetFileLocalBytes(file)) / static_cast<double>(size));
  }
  ASSERT_FALSE(fractions.empty());
  // Local bytes may never shrink while ranges are being fetched, and the last fraction must be
  // exactly 1 because every range is local by then.
  for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  // This has to stop the test when no source is set, since the next line calls it.
  ASSERT_TRUE(static_cast<bool>(GetStreamingState()->rateSource));  // the usage report's rate
  EXPECT_GE(GetStreamingState()->rateSource(), 0);
  uint64_t local = 0, total = 0;
  GetStorageTotals(&local, &total);
  EXPECT_EQ(local, size);
  EXPECT_EQ(total, size);
  // The count taken here serves twice: reading the whole package must leave it unchanged, and
  // fetching the range marked remote must raise it.
  const size_t requests = pkg.RequestCount();
  bool ok = false;
  EXPECT_TRUE(ReadAtText(file, 0, static_cast<uint32_t>(size), &ok) == pkg.data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(pkg.RequestCount(), requests);  // all local now: nothing fetched again
  // A range marked remote is fetched again.
  EXPECT_TRUE(MarkRangeRemoteByName(pkg.LocalPath().c_str(), 0, step));
  EXPECT_EQ(IsRangeLocalByName(pkg.LocalPath().c_str(), 0, step), 0);
  EXPECT_TRUE(RequestData(file, 0, step, nullptr, 0));
  EXPECT_GT(pkg.RequestCount(), requests);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

TEST_F(StreamingLayerTest, ChunkByChunkReadsAheadFromSeveralServersAndFetchesEachByteOnce) {
  // Chunk-sized requests over a package of many parts: the read-ahead takes
  // large runs, each split over the three servers at once, and no stored
  // byte is asked for twice.
  Package pkg(3 * 1024 * 1024 + 777);
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  const uint64_t size = pkg.data.size(), step = GetChunkSize();
  size_t requests = 0;
  for (uint64_t offset = 0; offset < size; offset += step) {
    const uint64_t length = std::min(step, size - offset);
    // Skipping local steps makes requests count only the steps that found data missing, which is
    // what the read-ahead is measured by.
    if (Kobrinth::Vexpak::IsRangeLocal(file, offset, length)) continue;
    ASSERT_TRUE(RequestData(file, offset, length, nullptr, 0)) << offset;
    ++requests;
  }
  // Fewer than one request per eight chunks is allowed. If each request brought only its own
  // chunk, the count would be about size / step.
  EXPECT_LT(requests, size / step / 8) << "most chunks came with the read-ahead of an earlier one";
  bool ok = false;
  EXPECT_TRUE(ReadAtText(file, 0, static_cast<uint32_t>(size), &ok) == pkg.data);
  EXPECT_TRUE(ok);
  // Every stored byte (data and digests) was asked for exactly once.
  std::set<std::pair<std::string, long long>> seen;
  uint64_t askedBytes = 0;
  for (const auto& server : pkg.servers)
    for (const auto& request : server->Requests()) {
      long long first = -1, last = -1;
      // Both ends of the range must be present, so a request without a Range header, or with an
      // open end, stops the test here.
      ASSERT_EQ(sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last), 2);
      // The key is the target and the first byte, which catches a piece fetched again from the
      // same start, even from another server. Pieces that overlap from different starts pass here
      // and show up in the byte total instead.
      EXPECT_TRUE(seen.insert({request.target, first}).second) << request.target << " from " << first;
      // Both ends of a Range header are inclusive: bytes=0-99 asks for 100 bytes, hence the + 1.
      askedBytes += static_cast<uint64_t>(last - first + 1);
    }
  // Rounded up, because a short last block carries its 32 extra bytes like a full one. A total
  // above the expected one means bytes were fetched twice, and a lower one means some were never
  // asked for.
  const uint64_t blocks = (size + streamtest::kBlock - 1) / streamtest::kBlock;
  EXPECT_EQ(askedBytes, size + 32 * blocks);
  int asked = 0;
  for (const auto& server : pkg.servers) asked += server->RequestCount() > 0 ? 1 : 0;
  EXPECT_GE(asked, 2) << "the pieces went to several servers";
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

TEST_F(StreamingLayerTest, FlushPassesThroughForPlainFilesAndFlushesPartialFiles) {
  Package pkg(100000);
  // The list is shared by the process and may hold operations from earlier tests.
  storagetest::Recorded().clear();
  Kobrinth::File::LayerRef* stack = Kobrinth::File::GetStack();
  char cwd[1024];
  Kobrinth::File::GetWorkingDirectory(cwd, sizeof cwd);              // the default stack exists
  // Pushing before InitializeStreaming puts the recorder underneath, so it sees what the streaming
  // layer passes down. Pushed afterwards, it would record the callers' own requests instead.
  Kobrinth::File::PushLayer(stack, &storagetest::RecordingTable());  // below the streaming layer
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  auto flushes = [] {
    int n = 0;
    for (const auto& op : storagetest::Recorded()) n += op.operation == Kobrinth::File::kOpFlush ? 1 : 0;
    return n;
  };
  Kobrinth::File::StreamRecord* plain = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open((pkg.root + "/plain.txt").c_str(), 0x0403, &plain));
  uint32_t count = 5;
  ASSERT_TRUE(Kobrinth::File::Write(plain, "hello", &count));
  // The count is compared before and after, so flushes recorded earlier, during startup for
  // instance, do not matter.
  const int before = flushes();
  EXPECT_TRUE(Kobrinth::File::Flush(plain));
  EXPECT_EQ(flushes(), before + 1);
  EXPECT_TRUE(Kobrinth::File::Close(plain));

  // With flushing on close turned off, the explicit Flush is what has to bring the bits to disk.
  // The setting outlasts the record and is turned on again below.
  SetFlushOnClose(false);
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  bool ok = false;
  ReadAtText(file, 0, static_cast<uint32_t>(pkg.data.size()), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Kobrinth::File::Flush(file));
  // The bits are on disk now (not 28 seconds later): every chunk is set.
  const std::string disk = kobtest::ReadFile(pkg.LocalPath());
  // Both divisions round up: a partial last chunk needs a bit, and leftover bits need a byte. With
  // 16384-byte chunks, 100000 bytes make 7 chunks and a bitfield of 1 byte.
  const uint64_t chunks = (pkg.data.size() + GetChunkSize() - 1) / GetChunkSize();
  ASSERT_EQ(disk.size(), pkg.data.size() + (chunks + 7) / 8 + Kobrinth::Storage::kTrailerSize);
  // The bits start right after the data, lowest bit first. Chunk 10 would be bit 2 of the second
  // byte, mask 0x04.
  for (uint64_t c = 0; c < chunks; ++c)
    EXPECT_TRUE(static_cast<uint8_t>(disk[pkg.data.size() + c / 8]) & (1u << (c % 8))) << c;
  EXPECT_TRUE(disk.substr(0, pkg.data.size()) == pkg.data);
  EXPECT_TRUE(Kobrinth::File::Close(file));
  SetFlushOnClose(true);
  // Streaming goes first and the recorder after it, the reverse of the order in which they were
  // put on the stack. PopLayer is given the same table that was pushed, which works because
  // RecordingTable returns one static object.
  ShutdownStreaming();
  EXPECT_TRUE(Kobrinth::File::PopLayer(stack, &storagetest::RecordingTable()));
}

TEST_F(StreamingLayerTest, StartsAgainAfterShutdown) {
  Package pkg(50000);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr)) << round;
    Kobrinth::File::StreamRecord* file = nullptr;
    ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file)) << round;
    // Each round takes a different third, so later rounds work on the partial file the earlier
    // ones left. A third is 16666 bytes here, and round 2 covers 33332 to 49997, leaving the last
    // 2 bytes unrequested.
    const uint64_t third = pkg.data.size() / 3;
    EXPECT_TRUE(RequestData(file, round * third, third, nullptr, 0)) << round;
    bool ok = false;
    EXPECT_TRUE(ReadAtText(file, static_cast<int64_t>(round * third), static_cast<uint32_t>(third), &ok) ==
                pkg.data.substr(round * third, third));
    EXPECT_TRUE(Kobrinth::File::Close(file));
    // Everything is torn down within the loop, so the next InitializeStreaming really starts anew
    // instead of returning early as already running.
    ShutdownStreaming();
    EXPECT_FALSE(RequestData(nullptr, 0, 1, nullptr, 0));  // no queue while stopped
  }
}

TEST_F(StreamingLayerTest, RelativeNamesResolvedWithoutChangingTheWorkingDirectory) {
  Package pkg(20000);
  const std::string saved = streamtest::WorkingDirectory();
  const std::string top = kobtest::MakeTempDir("rel");
  std::filesystem::create_directories(top + "/m");
  std::filesystem::create_directories(top + "/data");
  // The manifest is placed in m and in data but not in top itself, so a bare pkg.manifest can only
  // be found through the data folder.
  kobtest::WriteFile(top + "/m/pkg.manifest", pkg.ManifestText());
  kobtest::WriteFile(top + "/data/pkg.manifest", pkg.ManifestText());
  kobtest::WriteFile(pkg.serverRoot + "/pkg.manifest", pkg.ManifestText());
  const std::string remoteManifest = pkg.servers[0]->BaseUrl() + "pkg.manifest";
  ASSERT_TRUE(Kobrinth::File::SetWorkingDirectory(top.c_str()));
  // Read back after the change, because the system may spell the directory differently from top,
  // for example when a symbolic link is resolved. The expected paths are built from this spelling.
  const std::string cwd = streamtest::WorkingDirectory();
  const std::string absoluteManifest = cwd + "/m/pkg.manifest";
  // The cases hold plain pointers into absoluteManifest and remoteManifest, so those strings must
  // outlive the loop. The folder data exists under the working directory and is used there, while
  // newdata does not exist and lands beside the manifest.
  struct Case {
    const char* manifest;
    const char* data;
    std::string expectedFile;
  } cases[] = {
      {"pkg.manifest", "data", cwd + "/data/pkg.bin"},            // in the existing data folder
      {"m/pkg.manifest", "newdata", cwd + "/m/newdata/pkg.bin"},  // in the manifest's folder
      {"m/pkg.manifest", nullptr, cwd + "/m/pkg.bin"},
      {absoluteManifest.c_str(), "data", cwd + "/data/pkg.bin"},
      {remoteManifest.c_str(), "later", cwd + "/later/pkg.bin"},  // downloaded: the working directory
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InitializeStreaming(c.manifest, c.data, nullptr, nullptr)) << c.manifest;
    EXPECT_EQ(streamtest::WorkingDirectory(), cwd);
    // A null size pointer is accepted, so this merely asks whether the manifest lists the file
    // under the expected absolute name.
    EXPECT_TRUE(GetManifestFileSize(c.expectedFile.c_str(), nullptr)) << c.expectedFile;
    // Needed in each pass: InitializeStreaming succeeds at once while streaming is running, and
    // the next case would be checked against the previous manifest.
    ShutdownStreaming();
  }
  EXPECT_FALSE(InitializeStreaming("missing.manifest", "data", nullptr, nullptr));
  EXPECT_TRUE(ChainHas("InitializeStreaming - Could not load manifest"));
  EXPECT_EQ(streamtest::WorkingDirectory(), cwd);
  // The working directory belongs to the whole process, so later tests would otherwise resolve
  // relative names under top.
  ASSERT_TRUE(Kobrinth::File::SetWorkingDirectory(saved.c_str()));
}

TEST_F(StreamingLayerTest, AllServersDeadFailsCleanly) {
  SetTransportRetryWindow(0);  // no second round for servers that are gone
  Package pkg(50000);
  for (auto& s : pkg.servers) s->Stop();
  // Starting still succeeds with every server stopped, because the manifest is a local file. The
  // failure appears only when data is requested.
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  RequestStatus status;
  EXPECT_FALSE(RequestData(file, 0, 4096, &status, 0));
  // The caller learns of the failure twice, from the false result and from a status code that is
  // no longer 0.
  EXPECT_EQ(status.code, 2u);
  bool ok = true;
  // A plain read of the missing range fails in the same way and leaves its reason in the error
  // chain checked below.
  ReadAtText(file, 0, 100, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ChainHas("fail to fetch remote"));
  // A failed fetch must not mark anything local, or later reads would return bytes that never
  // arrived.
  EXPECT_EQ(GetFileLocalBytes(file), 0u);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

TEST_F(StreamingLayerTest, ServerWithCorruptBlocksIsPassedOver) {
  Package pkg(80000);
  pkg.servers[0]->SetBlockSize(streamtest::kBlock);
  pkg.servers[0]->SetFault(kobstandin::DownloadFault::WrongMD5);
  // Two of the three servers now give bad answers in different ways, which leaves servers[2] as
  // the source of good blocks.
  pkg.servers[1]->SetFault(kobstandin::DownloadFault::WrongBytes);
  pkg.maxRetry = 40;  // random picks: enough tries to reach the good server
  // The manifest is written again after maxRetry changes, since InitializeStreaming takes its
  // settings from that file.
  pkg.WriteManifest();
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  EXPECT_TRUE(RequestData(file, 0, pkg.data.size(), nullptr, 0));
  bool ok = false;
  EXPECT_TRUE(ReadAtText(file, 0, static_cast<uint32_t>(pkg.data.size()), &ok) == pkg.data);
  EXPECT_TRUE(ok);
  EXPECT_GT(pkg.servers[2]->RequestCount(), 0u);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

// A queue of the caller's own is used as it is: not started by streaming,
// served once its owner lets it run.
TEST_F(StreamingLayerTest, CallersQueueIsUsedAsGiven) {
  Package pkg(40000);
  BasicQueue queue;
  // Paused before streaming sees it, so the request below stays queued until this test resumes the
  // queue.
  ASSERT_TRUE(queue.Start(true));  // paused by its owner
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), &queue, nullptr));
  EXPECT_EQ(GetCurrentQueue(), &queue);
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
  // The -1 stands for a request that has not returned, distinct from 0 for failure and 1 for
  // success.
  std::atomic<int> result{-1};
  // RequestData blocks until its range is served, so on this thread it would never get as far as
  // Resume.
  std::thread waiter([&] { result = RequestData(file, 0, pkg.data.size(), nullptr, 7) ? 1 : 0; });
  EXPECT_TRUE(kobtest::WaitFor([&] { return queue.QueuedCount() != 0; }));
  // Checked once the request is known to be queued; zero server requests then show that streaming
  // did not resume the queue by itself.
  EXPECT_EQ(pkg.RequestCount(), 0u);
  queue.Resume();
  // The join comes before the result is read and the record closed, because the waiter uses both.
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(GetFileLocalBytes(file), pkg.data.size());
  EXPECT_TRUE(Kobrinth::File::Close(file));
  // This cannot be left to TearDown, which runs after the local queue has been destroyed.
  ShutdownStreaming();  // stops the caller's queue too
  EXPECT_FALSE(queue.IsRunning());
}

TEST_F(StreamingLayerTest, NamesOutsideTheManifestPassBelow) {
  Package pkg(10000);
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  const std::string plain = pkg.dataDir + "/plain.bin";
  kobtest::WriteFile(plain, "abcdef");
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(plain.c_str(), 0x1005, &file));
  bool ok = false;
  EXPECT_EQ(ReadAtText(file, 2, 3, &ok), "cde");
  EXPECT_EQ(Kobrinth::File::GetInfo(file)->size, 6u);
  EXPECT_TRUE(Kobrinth::Vexpak::IsRangeLocal(file, 0, 6));
  EXPECT_FALSE(Kobrinth::Vexpak::GetStorageQuery().IsStreamedWritable(file));
  // All bits set is the answer for a record that is not streamed, so callers must check for it
  // before computing a fraction from the result.
  EXPECT_EQ(GetFileLocalBytes(file), ~0ull);
  RequestStatus status{0, 0, 9};
  // A plain file has nothing to fetch, so the request succeeds at once with status code 0.
  EXPECT_TRUE(RequestData(file, 0, 6, &status, 0));
  EXPECT_EQ(status.code, 0u);
  EXPECT_TRUE(Kobrinth::File::Close(file));
  // Unlike a name from the manifest, a plain name is really removed, and its path type becomes
  // kPathNone.
  EXPECT_TRUE(Kobrinth::File::Delete(plain.c_str()));
  EXPECT_EQ(Kobrinth::File::GetPathType(plain.c_str()), Kobrinth::File::kPathNone);
}

}  // namespace
