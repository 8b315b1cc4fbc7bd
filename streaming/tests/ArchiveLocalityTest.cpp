// Locality of archive files: the stored-extent maths, whole files and delta
// chains (each version's extent asked of the storage), a missing base, the
// open-file check and logical ranges.  The storage is a stand-in query that
// answers from a list of remote ranges per archive.
#include "streaming/ArchiveLocality.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/FileLocality.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/PatchBuilder.h"
#include "streaming/ManifestInfo.h"
#include "streaming/ManifestItem.h"
#include "streaming/PartialFile.h"
#include "streaming/RequestQueue.h"
#include "streaming/StreamIds.h"
#include "streaming/StreamingStorageQuery.h"

namespace {

using namespace kobtest::vexpak;
namespace tp = kobtest::patch;
namespace S = Kobrinth::Streaming;
namespace V = Kobrinth::Vexpak;
using tp::Bytes;

// The lengths differ, 61 and 62 bytes, so the two versions also have different file sizes.
const std::string kV1 = "first version of the package index, with a few words to patch";
const std::string kV2 = "second version of the package index, with some words to patch!";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Puts a 28-byte header before the patch: the header length itself, a flag word and the patch size
// at 4 bytes each, then the 16-byte MD5 of the patch. The stored length is therefore patch.size()
// + 28 and says nothing about the length of the target.
Bytes DeltaStored(const std::string& source, const std::string& target) {
  const Bytes patch = tp::ChunkedPatch("BSDP", tp::Diff(B(source), B(target)), B(source), B(target));
  Bytes meta = {28, 0, 0, 0};
  tp::Put32(meta, 0x80000000u);
  tp::Put32(meta, uint32_t(patch.size()));
  tp::Append(meta, tp::Md5(patch));
  tp::Append(meta, patch);
  return meta;
}

// The MD5 is taken over content, the finished text, and not over stored. For a plain file the two
// are the same bytes; for a delta, stored is the header and patch while the MD5 describes the
// result of applying it.
ToolkitFile Version(const Bytes& stored, const std::string& content, bool delta) {
  ToolkitFile f;
  f.name = "index.dat";
  f.data = stored;
  f.delta = delta;
  if (delta) f.extraFlags = 0x00100000;
  const Bytes md5 = tp::Md5(B(content));
  std::memcpy(f.md5, md5.data(), 16);
  return f;
}

// Builds an archive around one file. fileSize is the length of the finished content, which for a
// delta is not the length of file.data.
ToolkitArchive Holding(const ToolkitFile& file, uint64_t fileSize, uint32_t rawChunkSize = 0) {
  ToolkitArchive a;
  a.attributeFlags = 1 | 4 | 8;
  a.rawChunkSize = rawChunkSize;
  // Raw chunk MD5s are asked for only together with archive version 3.
  if (rawChunkSize) a.version = 3;
  a.files.push_back(file);
  // When the two lengths differ, the size field at byte 8 of the block table is overwritten with
  // fileSize. The lambda captures fileSize by value because it runs later, while the archive is
  // built, when this call has already returned.
  if (fileSize != file.data.size())
    a.tamperTables = [fileSize](std::vector<uint8_t>&, std::vector<uint8_t>& blocks) {
      Set32(blocks, 8, uint32_t(fileSize));
    };
  return a;
}

// Remote ranges per stream; everything else is local.
class RangeQuery : public V::StorageQuery {
 public:
  // Both ranges are half-open, so ranges that merely touch do not overlap. With a remote range of
  // {100, 1}, asking for 10 bytes at 90 is local, while 11 bytes at 90 is not.
  bool IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) override {
    ++asks;
    for (const auto& [s, range] : remote)
      if (s == stream && offset < range.first + range.second && range.first < offset + size) return false;
    return true;
  }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return true; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return false; }
  // This question and the next are passed on to the streaming code under test, which asks back
  // through IsRangeLocal. Archive-level calls such as KFileIsLogicalRangeLocal can thus be tested
  // against the same list of remote ranges.
  int IsArchiveFileLocal(uint64_t archive, const char* name) override { return S::IsArchiveFileLocal(archive, name); }
  bool IsLogicalRangeLocal(HKFILERecord* file, uint64_t offset, uint64_t size) override {
    return S::IsLogicalRangeLocalOfFile(file, offset, size);
  }
  // Each entry is a stream with a start offset and a length. The offsets count from the start of
  // the stream, so a file's position needs the archive's base added.
  std::vector<std::pair<Kobrinth::File::StreamRecord*, std::pair<uint64_t, uint64_t>>> remote;
  int asks = 0;
};

// Gives null for a handle that cannot be locked or has no file. The pointer outlives the lock
// taken here, and the tests just compare or print it.
Kobrinth::File::StreamRecord* StreamOf(HKARCHIVE h) {
  V::ArchiveLock lock(h, false);
  return lock.Get() && lock.Get()->file ? V::GetFileStream(lock.Get()->file) : nullptr;
}

// Tests that loop over cases call SetUp and TearDown by hand as well as through the framework.
// SetUp then runs twice in a row at the start and TearDown twice at the end, so both have to
// tolerate repetition.
class ArchiveLocalityTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    query_.remote.clear();
    V::RegisterStorageQuery(&query_);
  }
  void TearDown() override {
    // The query is taken out before the base class cleans up, so that step no longer finds query_
    // registered.
    V::RegisterStorageQuery(nullptr);
    ArchiveTest::TearDown();
  }
  // The position in the list gives both the file name (p0.vxp, p1.vxp and so on) and the index of
  // the returned handle. The tests put the newest version first and its bases after it.
  std::vector<HKARCHIVE> OpenAll(const std::vector<ToolkitArchive>& archives) {
    std::vector<HKARCHIVE> handles;
    for (size_t i = 0; i < archives.size(); ++i)
      handles.push_back(Open(BuildArchive(archives[i]), 0, "p" + std::to_string(i) + ".vxp"));
    return handles;
  }
  // Marks the stored extent of the archive's one file remote.
  void MakeRemote(HKARCHIVE h) {
    S::FilePart part;
    ASSERT_TRUE(S::LocateFilePart(h, "index.dat", nullptr, 0, part));
    // One byte is enough, since a question about the whole extent overlaps it. The bytes after the
    // first stay local, which LogicalRangesOfAStoredFile relies on.
    query_.remote.push_back({part.stream, {part.base + part.entry.position, 1}});
  }
  RangeQuery query_;
};

// Each started raw chunk adds a 16-byte MD5 to the extent: 4096 bytes make one chunk of 4096, 4097
// bytes make two and add 32, and an empty file adds none.
TEST_F(ArchiveLocalityTest, StoredExtent) {
  struct Case {
    const char* name;
    uint32_t rawChunk;
    uint64_t size;
    uint64_t expect;
  } cases[] = {
      {"no raw chunks", 0, 5000, 5000},
      {"exactly one chunk", 4096, 4096, 4096 + 16},
      {"one byte more", 4096, 4097, 4097 + 32},
      {"empty", 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // The archive holds the same short text in each case. The size asked about is passed
    // separately, so what varies through the handle is the raw chunk size.
    const HKARCHIVE h = Open(BuildArchive(Holding(Version(B(kV1), kV1, false), kV1.size(), c.rawChunk)), 0,
                             "x" + std::to_string(c.rawChunk) + ".vxp");
    ASSERT_NE(h, 0u) << c.name;
    EXPECT_EQ(S::GetStoredSize(c.size, h), c.expect) << c.name;
    TearDown();
    // Emptied after the manual TearDown so that the next round, and the framework's own TearDown
    // at the end, start without this round's handles.
    open_.clear();
  }
  // With no archive there is no chunk size to apply, and the size comes back as it went in.
  EXPECT_EQ(S::GetStoredSize(777, 0), 777u) << "invalid handle";
}

// The answer has three values: 1 when the file and its bases are local, 0 when a needed part is
// remote, and -1 when the chain cannot be completed because the base is missing.
TEST_F(ArchiveLocalityTest, WholeFilesAndDeltaChains) {
  const Bytes delta = DeltaStored(kV1, kV2);
  struct Case {
    const char* name;
    bool withBase;
    bool deltaRemote;
    bool baseRemote;
    int expect;
  } cases[] = {
      {"delta and base local", true, false, false, 1},
      {"delta remote", true, true, false, 0},
      {"base remote", true, false, true, 0},
      {"base missing, own data local", false, false, false, -1},
  };
  for (const Case& c : cases) {
    SetUp();
    // Index 0 is the delta and index 1, if present, its base; the MakeRemote calls below depend on
    // that order.
    std::vector<ToolkitArchive> archives = {Holding(Version(delta, kV2, true), kV2.size())};
    if (c.withBase) archives.push_back(Holding(Version(B(kV1), kV1, false), kV1.size()));
    const auto handles = OpenAll(archives);
    if (c.deltaRemote) MakeRemote(handles[0]);
    if (c.baseRemote) MakeRemote(handles[1]);
    EXPECT_EQ(S::IsArchiveFileLocal(handles[0], "index.dat"), c.expect) << c.name;
    HKFILE h = nullptr;
    // Opening has to succeed in all four cases, even with a remote or missing base, because
    // locality is asked of the open handle afterwards.
    ASSERT_TRUE(KFileOpenFile(handles[0], "index.dat", 0, &h)) << c.name;
    EXPECT_EQ(V::IsOpenFileLocal(h, false), c.expect == 1) << c.name;
    // Even five bytes of a patched file depend on the whole chain, so the expectation is the same
    // as for the complete file.
    EXPECT_EQ(KFileIsLogicalRangeLocal(h, 3, 5), c.expect == 1) << c.name;
    // With true, just the delta's own stored bytes count. A remote or missing base therefore still
    // gives local here, though the call with false above gives not local.
    EXPECT_EQ(V::IsOpenFileLocal(h, true), !c.deltaRemote)
        << c.name << ": own extent only " << StreamOf(handles[0]) << " "
        << (c.withBase ? StreamOf(handles[1]) : nullptr) << " " << query_.remote.size() << " "
        << (query_.remote.empty() ? 0 : query_.remote[0].second.first);
    KFileCloseFile(h);
    // A plain file answers its single extent.
    if (c.withBase) {
      EXPECT_EQ(S::IsArchiveFileLocal(handles[1], "index.dat"), c.baseRemote ? 0 : 1) << c.name;
    }
    TearDown();
    open_.clear();
  }
  EXPECT_EQ(S::IsArchiveFileLocal(0, "no such file"), -1);
}

TEST_F(ArchiveLocalityTest, RawChunkMD5sBelongToTheExtent) {
  // 62 bytes in raw chunks of 16: four MD5s of 16 bytes follow the data.
  const auto handles = OpenAll({Holding(Version(B(kV1), kV1, false), kV1.size(), 16)});
  // Locating the file gives the stream and position from which the remote offsets in the cases are
  // worked out.
  S::FilePart part;
  ASSERT_TRUE(S::LocateFilePart(handles[0], "index.dat", nullptr, 0, part));
  // Guards the calculation of end: the data must be stored uncompressed for kV1.size() to be its
  // stored length.
  ASSERT_EQ(part.entry.compressedSize, kV1.size());
  const uint64_t end = part.base + part.entry.position + kV1.size();
  struct Case {
    const char* name;
    // Zero means that nothing is remote. The MD5s fill the 64 bytes from end to end + 63, so end +
    // 64 is the first offset outside the extent.
    uint64_t remoteAt;
    int expect;
  } cases[] = {
      {"all local", 0, 1},
      {"first MD5 remote", end, 0},
      {"last MD5 remote", end + 4 * 16 - 1, 0},
      {"just past the MD5s", end + 4 * 16, 1},
  };
  for (const Case& c : cases) {
    query_.remote.clear();
    if (c.remoteAt) query_.remote.push_back({part.stream, {c.remoteAt, 1}});
    EXPECT_EQ(S::IsArchiveFileLocal(handles[0], "index.dat"), c.expect) << c.name;
  }
}

// The file is neither patched nor compressed, so logical offset o is stored byte o of the extent.
// A range that starts at or after the end needs no bytes and counts as local.
TEST_F(ArchiveLocalityTest, LogicalRangesOfAStoredFile) {
  const auto handles = OpenAll({Holding(Version(B(kV1), kV1, false), kV1.size())});
  MakeRemote(handles[0]);  // the first stored byte is remote
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileOpenFile(handles[0], "index.dat", 0, &h));
  struct Case {
    uint64_t offset, size;
    bool local;
  } cases[] = {
      {0, kV1.size(), false},        // the whole file
      {0, 1, false},                 // the remote byte
      {1, 10, true},                 // after it
      {kV1.size(), 10, true},        // at the end: nothing to fetch
      {kV1.size() + 100, 10, true},  // beyond the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S::IsLogicalRangeLocalOfFile(h, c.offset, c.size), c.local) << c.offset << "+" << c.size;
  }
  // The range starts just after the remote byte, so all ten bytes are expected to be local.
  uint64_t local = 0, total = 0;
  EXPECT_TRUE(S::GetLogicalRangeLocalAmountOfFile(h, 1, 10, &local, &total));
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(local, 10u);
  S::FilePart part;
  S::GetFileStatus(h, &part);
  EXPECT_EQ(part.archive, handles[0]);
  EXPECT_EQ(part.stream, StreamOf(handles[0]));
  EXPECT_EQ(part.entry.fileSize, kV1.size());
  KFileCloseFile(h);
  // part still holds the values from the call above, so a zero archive shows that a null file
  // resets the result instead of leaving it alone.
  S::GetFileStatus(nullptr, &part);
  EXPECT_EQ(part.archive, 0u);
}

// Records the ranges asked for (files on disk have no storage: nothing to fetch).
class RecordingQueue : public S::IQueue {
 public:
  void Enqueue(S::Request*) override { ++enqueued; }
  void NotifyLocal(S::Request* request) override { ranges.push_back({request->offset, request->size}); }
  // A file without storage record is answered here: the stand-in serves it.
  void NotifyUnserved(S::Request* request) override {
    ranges.push_back({request->offset, request->size});
    // Finishing the request inside the call lets the tests check results and completions right
    // after a fetch, without waiting. A request left unfinished would leave a synchronous caller
    // with nothing to end its wait.
    request->SetState(S::kRequestDone);
  }
  bool Start(bool) override { return true; }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  void Drain() override {}
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  int enqueued = 0;
};

// Counting the calls shows that a fetch reports its end exactly once, which a plain flag would
// not. The result is copied at the moment of the call.
class CountingCompletion : public S::CompletionCallback {
 public:
  void OnComplete() override {
    ++completions;
    lastSuccess = success;
  }
  int completions = 0;
  uint8_t lastSuccess = 0;
};

// Archive 0 turns kV2 into kV3, archive 1 turns kV1 into kV2, and archive 2 holds kV1 whole. A
// complete walk asks for three extents; without the base it asks for the two deltas and then
// fails.
TEST_F(ArchiveLocalityTest, FetchFileRangesWalksTheChain) {
  const std::string kV3 = kV2 + " and a third line";
  struct Case {
    const char* name;
    bool withBase;
    bool ok;
    size_t ranges;
  } cases[] = {
      {"two deltas over a base", true, true, 3},
      {"base missing", false, false, 2},
  };
  for (const Case& c : cases) {
    for (const bool sync : {true, false}) {
      SetUp();
      std::vector<ToolkitArchive> archives = {Holding(Version(DeltaStored(kV2, kV3), kV3, true), kV3.size()),
                                              Holding(Version(DeltaStored(kV1, kV2), kV2, true), kV2.size())};
      if (c.withBase) archives.push_back(Holding(Version(B(kV1), kV1, false), kV1.size()));
      const auto handles = OpenAll(archives);
      RecordingQueue queue;
      // The queue is a local of this round and is installed by address, so it has to be replaced
      // with null before the round ends.
      S::SetCurrentQueue(&queue);
      S::FilePart part;
      ASSERT_TRUE(S::LocateFilePart(handles[0], "index.dat", nullptr, 0, part)) << c.name;
      CountingCompletion completion;
      S::RequestStatus status;
      // The two modes report differently: a synchronous call gets a status and no completion, an
      // asynchronous one the reverse.
      const bool ok =
          S::FetchFileRanges(sync, part, "index.dat", sync ? &status : nullptr, sync ? nullptr : &completion, 7);
      S::SetCurrentQueue(nullptr);
      if (sync) {
        EXPECT_EQ(ok, c.ok) << c.name;
      } else {
        // An asynchronous call returns true once the first version is queued. A base found missing
        // later shows up as success 0 in the completion, whereas the synchronous call returns
        // false.
        EXPECT_TRUE(ok) << c.name << ": the first version was queued";
        EXPECT_EQ(completion.completions, 1) << c.name;
        EXPECT_EQ(completion.lastSuccess, c.ok ? 1 : 0) << c.name;
      }
      ASSERT_EQ(queue.ranges.size(), c.ranges) << c.name << (sync ? " sync" : " async");
      // The first request covers the newest version's whole stored extent, so the walk goes from
      // the file asked for towards its base.
      EXPECT_EQ(queue.ranges[0].first, part.base + part.entry.position) << c.name;
      EXPECT_EQ(queue.ranges[0].second, part.entry.compressedSize) << c.name;
      TearDown();
      open_.clear();
    }
  }
}

// Logical offsets are expected to map straight to stored ones. For the clamped case, offset 10 of
// 61 bytes leaves 51 to request. A range beyond the end requests nothing, yet succeeds and still
// reports completion once.
TEST_F(ArchiveLocalityTest, MakeLogicalRangeLocalFetchesTheStoredBytes) {
  const auto handles = OpenAll({Holding(Version(B(kV1), kV1, false), kV1.size())});
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileOpenFile(handles[0], "index.dat", 0, &h));
  S::FilePart part;
  S::GetFileStatus(h, &part);
  const uint64_t at = part.base + part.entry.position;
  struct Case {
    const char* name;
    uint64_t offset, size;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {"a range", 1, 10, {{at + 1, 10}}},
      {"clamped to the file", 10, 1000, {{at + 10, kV1.size() - 10}}},
      {"whole file", 0, kV1.size(), {{at, kV1.size()}}},
      {"beyond the end", kV1.size() + 5, 10, {}},
  };
  for (const Case& c : cases) {
    for (const bool sync : {true, false}) {
      RecordingQueue queue;
      S::SetCurrentQueue(&queue);
      CountingCompletion completion;
      S::RequestStatus status;
      EXPECT_TRUE(S::MakeLogicalRangeLocalOfFile(h, c.offset, c.size, sync, sync ? &status : nullptr,
                                                 sync ? nullptr : &completion, 3))
          << c.name;
      S::SetCurrentQueue(nullptr);
      EXPECT_EQ(queue.ranges, c.ranges) << c.name << (sync ? " sync" : " async");
      if (!sync) {
        EXPECT_EQ(completion.completions, 1) << c.name;
        EXPECT_EQ(completion.lastSuccess, 1) << c.name;
      }
    }
  }
  KFileCloseFile(h);
}

// The successful calls are told apart by the ranges they leave in the queue, compared in one go
// further down, so their order matters.
TEST_F(ArchiveLocalityTest, NameAndOpenFileVariants) {
  const auto handles = OpenAll({Holding(Version(B(kV1), kV1, false), kV1.size())});
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileOpenFile(handles[0], "index.dat", 0, &h));
  S::FilePart part;
  S::GetFileStatus(h, &part);
  const uint64_t at = part.base + part.entry.position, n = kV1.size();
  RecordingQueue queue;
  S::SetCurrentQueue(&queue);
  S::RequestStatus status;
  EXPECT_TRUE(S::FetchOpenFileRange(h, 5, 1000, true, &status, nullptr, 0));
  // A start at the end of the data fails when asked of the open file, while the archive and name
  // variant below treats a start past the end as success with nothing to do.
  EXPECT_FALSE(S::FetchOpenFileRange(h, n, 1, true, &status, nullptr, 0)) << "beyond the stored data";
  EXPECT_TRUE(S::FetchArchiveFileRange(handles[0], "index.dat", 2, 3, true, &status, nullptr, 0));
  CountingCompletion completion;
  EXPECT_TRUE(S::FetchArchiveFileRange(handles[0], "index.dat", n + 1, 3, false, nullptr, &completion, 0));
  EXPECT_EQ(completion.completions, 1) << "nothing to fetch: told at once";
  EXPECT_EQ(completion.lastSuccess, 1);
  EXPECT_TRUE(S::FetchFileRangesByName("index.dat", true, &status, nullptr, 0));
  EXPECT_FALSE(S::FetchFileRangesByName("missing.dat", true, &status, nullptr, 0));
  EXPECT_TRUE(S::FetchOpenFile(h, true, &status, nullptr, 0));
  S::SetCurrentQueue(nullptr);
  // Four entries for four calls that needed bytes: the clamped range, the three bytes at 2, the
  // fetch by name and the open file. The two failed calls and the empty one add none.
  const std::vector<std::pair<uint64_t, uint64_t>> expect = {{at + 5, n - 5}, {at + 2, 3}, {at, n}, {at, n}};
  EXPECT_EQ(queue.ranges, expect);

  EXPECT_EQ(S::IsBlockEntryLocal(handles[0], 0), 1);
  // This time the last stored byte is remote, so the block entry check has to cover the extent to
  // its very end.
  query_.remote.push_back({part.stream, {at + n - 1, 1}});
  EXPECT_EQ(S::IsBlockEntryLocal(handles[0], 0), 0);
  // An invalid handle counts as local here, unlike IsArchiveFileLocal, which answers -1.
  EXPECT_EQ(S::IsBlockEntryLocal(0, 0), 1) << "invalid handle";
  uint64_t local = 0, total = 0;
  // Without a storage record (a file on disk) every byte counts as local.
  EXPECT_TRUE(S::GetOpenFileLocalAmount(h, &local, &total));
  EXPECT_EQ(total, n);
  EXPECT_EQ(local, n);
  EXPECT_TRUE(S::GetArchiveFileLocalAmount(handles[0], "index.dat", &local, &total));
  // local and total still hold n from the call before and are not cleared, so this call's n comes
  // on top. They are set to zero before the next amount is read for the same reason.
  EXPECT_EQ(total, 2 * n);
  EXPECT_TRUE(S::IsStoredRangeLocal(handles[0], "index.dat", 0, 10)) << "not a streamed file";
  EXPECT_FALSE(S::IsStoredRangeLocal(handles[0], "missing.dat", 0, 10));
  EXPECT_FALSE(S::MarkArchiveFileRemote(handles[0], "index.dat")) << "not a streamed file";
  // The byte marked remote in the query does not matter here; an archive on plain disk counts as
  // complete.
  EXPECT_TRUE(S::IsArchiveComplete(handles[0]));
  EXPECT_FALSE(S::IsArchiveComplete(0));
  local = total = 0;
  EXPECT_TRUE(S::GetLogicalRangeLocalAmount(handles[0], "index.dat", 0, 4, &local, &total));
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(local, 4u);
  EXPECT_EQ(S::IsArchiveFileLocalByArchiveName("index.dat", "no such archive"), 1) << "streaming not running";
  KFileCloseFile(h);
}

TEST_F(ArchiveLocalityTest, RegisterPartialFileAddsItToTheManifest) {
  // 40000 data bytes in chunks of 16384 (3 chunks, 1 bitfield byte), then the trailer.
  std::string bytes(40000, 'd');
  // One bit per chunk: 40000 / 16384 rounds up to 3 chunks, which fit in this single byte. It has
  // to come between the data and the trailer.
  bytes.push_back(char(0x05));
  Kobrinth::Storage::PartialTrailer trailer;
  trailer.fileVersion = 5;
  trailer.dataSize = 40000;
  trailer.chunkSize = 16384;
  uint8_t encoded[Kobrinth::Storage::kTrailerSize];
  Kobrinth::Storage::EncodeTrailer(trailer, encoded);
  bytes.append(reinterpret_cast<const char*>(encoded), sizeof encoded);
  const std::string path = Path("old.data");
  kobtest::WriteFile(path, bytes);
  kobtest::WriteFile(Path("plain.data"), "no trailer here, just bytes");

  // The same file is accepted further down, so the refusal comes from the missing queue and not
  // from the file.
  EXPECT_FALSE(S::RegisterPartialFile(path.c_str())) << "streaming is not running";
  RecordingQueue queue;
  S::SetCurrentQueue(&queue);
  uint32_t chunk = 0;
  uint64_t size = 0;
  int32_t version = 0;
  EXPECT_FALSE(S::RegisterPartialFile(Path("plain.data").c_str()));
  EXPECT_FALSE(S::RegisterPartialFile(Path("missing.data").c_str()));
  // The chunk size, data size and version come from the trailer. A file without one, or a missing
  // file, was refused just before.
  ASSERT_TRUE(S::RegisterPartialFile(path.c_str(), &chunk, &size, &version));
  S::SetCurrentQueue(nullptr);
  EXPECT_EQ(chunk, 16384u);
  EXPECT_EQ(size, 40000u);
  EXPECT_EQ(version, 5);
  const S::Manifests::FileItem* item = S::GetStreamingState()->FindFile(S::FindStream(path.c_str()));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->path, "old-version1-base");
  EXPECT_EQ(item->localPath, path);
  // The size counts data alone, without the bitfield byte and the trailer.
  EXPECT_EQ(item->size, 40000);
  EXPECT_EQ(item->fileVersion, 5);
  // The item was added to shared streaming state that outlives this test, so it is removed here.
  // item must not be used after this.
  S::DestroyManifest();
}

}  // namespace
