// Partial files with the "ptv3" trailer: layout, load paths, write rules,
// deferred write-back, the data flush before the bits, disk-space checks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/PartialFile.h"
#include "streaming/tests/StorageTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Storage;
using storagetest::Pattern;

// Drives partial files on a real temporary directory and then compares the raw bytes on disk. Such
// a file holds the data, then a bitfield with one bit per chunk, then a fixed-size trailer.
// Deleting the object closes it, which writes pending bits and removes the lock it owns, so tests
// delete it before they look at the final state or open the file again. The write-back clock and
// the retry sleep are replaced by globals, so time moves when a test moves it and retries take no
// real time.
constexpr uint32_t kChunk = 16384;

// Milliseconds, as the write-back delay is. SetUp resets it, so a test can count from 1000000.
uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }
int g_sleeps = 0;
void CountSleep(uint32_t) { ++g_sleeps; }

// Built by push_back rather than from a literal, so zero bytes are kept and values such as 0xf9
// can be listed as ints.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("partial");
    path = dir + "/data.bin";
    g_now = 1000000;
    // Both hooks outlive the fixture object, so TearDown has to take them out again or later tests
    // would run on the stopped clock.
    SetWriteBackClock(&FakeClock);
    SetOpenRetrySleep(&CountSleep);
    g_sleeps = 0;
  }
  void TearDown() override {
    SetWriteBackClock(nullptr);
    SetOpenRetrySleep(nullptr);
  }
  // The caller owns the result and deletes it. The first argument is the layer stack; tests that
  // watch single file operations call OpenPartialFile with a recording stack instead.
  PartialFile* Open(uint64_t size, int32_t version = 1) {
    return OpenPartialFile(nullptr, path.c_str(), size, version, nullptr);
  }

  std::string dir, path;
};

TEST_F(PartialFileTest, TrailerLayoutByteForByte) {
  PartialTrailer t;
  t.fileVersion = -7;
  t.dataSize = 0x0102030405060708ull;
  t.chunkSize = 16384;
  uint8_t out[kTrailerSize];
  EncodeTrailer(t, out);
  // Numbers are little-endian: after the magic and the format version 3, -7 is f9 ff ff ff, the
  // eight size bytes run from 8 down to 1, and 16384 (0x4000) is 00 40 00 00. That makes 24 bytes.
  const std::string expected =
      Bytes({'p', 't', 'v', '3', 3, 0, 0, 0, 0xf9, 0xff, 0xff, 0xff, 8, 7, 6, 5, 4, 3, 2, 1, 0x00, 0x40, 0, 0});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kTrailerSize), expected);
  EXPECT_TRUE(IsValidTrailer(out));
  EXPECT_TRUE(IsValidTrailer(out, t.dataSize, -7));
  // This comparison is exact, sign included. Opening is more lenient: LoadPaths has a stored -7
  // accepted where 7 is wanted.
  EXPECT_FALSE(IsValidTrailer(out, t.dataSize, 7));

  struct Case {
    const char* label;
    int at;
    uint8_t value;
  } broken[] = {{"magic in the other byte order", 0, '3'}, {"version 2", 4, 2}, {"chunk size 0", 21, 0}};
  for (const auto& c : broken) {
    uint8_t copy[kTrailerSize];
    std::memcpy(copy, out, kTrailerSize);
    // The magic row swaps all four bytes; the others patch one. Byte 21 holds the 0x40 of the
    // chunk size, so clearing it leaves 0.
    if (c.at == 0) {
      const uint8_t swapped[4] = {'3', 'v', 't', 'p'};
      std::memcpy(copy, swapped, 4);
    } else {
      copy[c.at] = c.value;
    }
    EXPECT_FALSE(IsValidTrailer(copy)) << c.label;
  }
}

TEST_F(PartialFileTest, NewFileGetsEmptyBitfieldAndTrailer) {
  const uint64_t size = 3 * kChunk + 100;  // 4 chunks, the last short
  PartialFile* f = Open(size, 5);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsLockMissing());
  EXPECT_FALSE(f->GetCompleteFlag());
  EXPECT_EQ(f->GetChunkCount(), 4u);
  delete f;
  const std::string file = kobtest::ReadFile(path);
  // Four chunks need one bitfield byte: 49252 + 1 + 24 = 49277 bytes.
  ASSERT_EQ(file.size(), size + 1 + kTrailerSize);
  EXPECT_EQ(file[size], '\0');
  PartialTrailer t = DecodeTrailer(reinterpret_cast<const uint8_t*>(file.data() + size + 1));
  EXPECT_EQ(t.magic, kTrailerMagic);
  EXPECT_EQ(t.fileVersion, 5);
  EXPECT_EQ(t.dataSize, size);
  EXPECT_EQ(t.chunkSize, kChunk);
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 0u) << "the lock file goes with its owner";
}

TEST_F(PartialFileTest, DataSizeZero) {
  PartialFile* f = Open(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetChunkCount(), 0u);
  delete f;
  // No chunks means no bitfield byte either, so the trailer is the whole file.
  EXPECT_EQ(kobtest::ReadFile(path).size(), kTrailerSize);
}

// Only the middle chunk is written, so kept bits can be told from an empty bitfield as well as
// from a full one. The row with size + 1 also has 3 chunks, so the bits are dropped because of the
// size itself and not because the chunk count differs.
TEST_F(PartialFileTest, LoadPaths) {
  const uint64_t size = 2 * kChunk + 10;  // 3 chunks
  struct Case {
    const char* label;
    int32_t writtenVersion;
    uint64_t writtenSize;
    int32_t openVersion;
    bool keepsBits;
  } cases[] = {
      {"trailer matches", 4, size, 4, true},
      {"negative stored version, positive wanted", -7, size, 7, true},
      {"other file version", 3, size, 4, false},
      {"other data size", 4, size + 1, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs a fresh file; otherwise the first Open would load what the row before left.
    Kobrinth::File::Delete(path.c_str());
    PartialFile* f = Open(c.writtenSize, c.writtenVersion);
    ASSERT_NE(f, nullptr);
    const std::string chunk = Pattern(0, kChunk);
    ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
    delete f;  // Close writes the bits back

    f = Open(size, c.openVersion);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->IsRangeLocal(kChunk, kChunk), c.keepsBits);
    EXPECT_FALSE(f->IsRangeLocal(0, 1));
    // The length is right even when the old file was written for one byte more, so a rebuild also
    // resizes it.
    EXPECT_EQ(kobtest::ReadFile(path).size(), size + 1 + kTrailerSize);
    delete f;
  }
}

TEST_F(PartialFileTest, TruncatedFileIsRebuilt) {
  const uint64_t size = 2 * kChunk;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, 2 * kChunk);
  // Both chunks are local before the cut, so a remote byte 0 after the second Open means that the
  // old bits were dropped.
  ASSERT_TRUE(f->WriteChunks(data.data(), 0, 2 * kChunk));
  delete f;
  std::string file = kobtest::ReadFile(path);
  kobtest::WriteFile(path, file.substr(0, file.size() - 1));  // one byte short: length rule fails
  f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsRangeLocal(0, 1));
  EXPECT_EQ(kobtest::ReadFile(path).size(), size + 1 + kTrailerSize);
  delete f;
}

TEST_F(PartialFileTest, ExactLengthAdoptedAsComplete) {
  const uint64_t size = kChunk + 5;
  // Plain data without bitfield or trailer. A length equal to the data size is taken as a finished
  // download.
  kobtest::WriteFile(path, Pattern(0, size));
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->GetCompleteFlag());
  EXPECT_TRUE(f->IsCreatedFull());
  EXPECT_TRUE(f->IsRangeLocal(0, size));
  std::string got(size, '\0');
  EXPECT_TRUE(f->Read(got.data(), 0, size));
  EXPECT_EQ(got, Pattern(0, size));
  delete f;
  const std::string file = kobtest::ReadFile(path);
  ASSERT_EQ(file.size(), size + 1 + kTrailerSize);
  EXPECT_EQ(static_cast<uint8_t>(file[size]), 0x03) << "both chunks set, spare bits clear";
}

TEST_F(PartialFileTest, ChunkSizeAbovePoolIsRebuilt) {
  // A file written with 64 KiB chunks while the pool holds 16 KiB buffers.
  const uint64_t size = 4 * 65536;
  std::string file = Pattern(0, size);
  file.push_back(static_cast<char>(0x0f));
  uint8_t trailer[kTrailerSize];
  PartialTrailer t;
  t.fileVersion = 1;
  t.dataSize = size;
  t.chunkSize = 65536;
  EncodeTrailer(t, trailer);
  file.append(reinterpret_cast<char*>(trailer), kTrailerSize);
  kobtest::WriteFile(path, file);

  // The pool is set up before Open, because its buffer size decides whether the stored chunk size
  // can be used.
  ChunkBufferPool::Init();
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetChunkSize(), kChunk);
  EXPECT_FALSE(f->IsRangeLocal(0, 1)) << "its bits described other chunks";
  delete f;
  const std::string after = kobtest::ReadFile(path);
  ASSERT_EQ(after.size(), size + 2 + kTrailerSize);
  EXPECT_EQ(DecodeTrailer(reinterpret_cast<const uint8_t*>(after.data() + size + 2)).chunkSize, kChunk);
  ChunkBufferPool::Destroy();
}

TEST_F(PartialFileTest, WriteAlignmentRules) {
  const uint64_t size = 3 * kChunk + 100;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  const std::string buf = Pattern(0, 4 * kChunk);
  // The rows run in order on one file. The three accepted ones write chunk 2, chunks 0 and 1, and
  // the short chunk 3, which together make the final locality check pass; dropping one of them
  // breaks it. A size that is not a multiple of the chunk is accepted when it ends exactly at the
  // data end.
  struct Case {
    const char* label;
    uint64_t offset, size;
    bool ok;
  } cases[] = {
      {"one whole chunk", 2 * kChunk, kChunk, true},
      {"two whole chunks", 0, 2 * kChunk, true},
      {"unaligned offset", 1, kChunk, false},
      {"whole chunks past the end", 3 * kChunk, kChunk, false},
      {"short piece inside the file", 0, 100, false},
      {"the short last chunk, ending at the end", 3 * kChunk, 100, true},
      {"the short last chunk, one byte short", 3 * kChunk, 99, false},
      {"past the end", 4 * kChunk, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f->WriteChunks(buf.data(), c.offset, c.size), c.ok) << c.label;
  EXPECT_TRUE(f->IsRangeLocal(0, size));
  delete f;
}

TEST_F(PartialFileTest, PartialChunksBecomeLocalWhenWhole) {
  const uint64_t size = 2 * kChunk + 10;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, size);
  // Unlike WriteChunks, Write takes any byte range inside the file and keeps track of which bytes
  // of a chunk have arrived.
  ASSERT_TRUE(f->Write(data.data() + 10, 10, 100));
  EXPECT_FALSE(f->IsRangeLocal(10, 1)) << "a byte of a half-written chunk is not local";
  ASSERT_TRUE(f->Write(data.data() + 110, 110, kChunk - 110 + 5));  // finishes chunk 0, starts chunk 1
  EXPECT_FALSE(f->IsRangeLocal(0, 1)) << "chunk 0 still lacks bytes 0..9";
  ASSERT_TRUE(f->Write(data.data(), 0, 10));
  EXPECT_TRUE(f->IsRangeLocal(0, kChunk));
  EXPECT_FALSE(f->IsRangeLocal(kChunk, 1));
  // Bytes 0 to 4 of chunk 1 arrived earlier and are written again here; the overlap does no harm
  // to the count.
  ASSERT_TRUE(f->Write(data.data() + kChunk, kChunk, kChunk + 10));  // chunk 1 whole and the short last
  EXPECT_TRUE(f->IsRangeLocal(0, size));
  EXPECT_FALSE(f->Write(data.data(), size - 1, 2)) << "past the end";
  std::string back(size, '\0');
  ASSERT_TRUE(f->Read(back.data(), 0, size));
  EXPECT_EQ(back, data);
  delete f;
}

TEST_F(PartialFileTest, PartialChunkProgressOutlivesTheObject) {
  const uint64_t size = 2 * kChunk;
  const std::string data = Pattern(0, size);
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write(data.data(), 0, 1000));
  delete f;
  // The saved progress lives in the process and not in the file. The exact counts of 1 and 0
  // therefore rely on other tests leaving no unfinished chunk behind.
  EXPECT_EQ(PartialChunkTracker::SavedCount(), 1u);
  f = Open(size);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write(data.data() + 1000, 1000, kChunk - 1000));
  EXPECT_TRUE(f->IsRangeLocal(0, kChunk)) << "the first 1000 bytes were remembered";
  EXPECT_EQ(PartialChunkTracker::SavedCount(), 0u);
  delete f;
}

TEST_F(PartialFileTest, DeferredWriteBackWithInjectedClock) {
  // Eight chunks of which four are written: the file stays incomplete, since completing it would
  // write the bits at once and bypass the delay.
  const uint64_t size = 8 * kChunk;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  // Reads the file anew, so it shows the bits that were written out and not those held in memory.
  auto bitsOnDisk = [&] { return static_cast<uint8_t>(kobtest::ReadFile(path)[size]); };
  const std::string chunk = Pattern(0, kChunk);
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 0, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0) << "deferred";
  EXPECT_EQ(f->GetDirtyFirst(), 0);
  // Chunk offsets and the data size are multiples of 4096 here, so the added part is 0 and the
  // wait is exactly 28000 ms. At 27999 the bits stay in memory; one more millisecond and the next
  // write stores chunks 0, 1 and 2 together as 0x07.
  g_now += 27999;
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0) << "(offset mod 4096) + 28000 ms not yet passed";
  g_now += 1;
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 2 * kChunk, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0x07);
  // -1 means that no chunk is waiting to be written back.
  EXPECT_EQ(f->GetDirtyFirst(), -1);
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 3 * kChunk, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0x07) << "the timer started again";
  delete f;
  EXPECT_EQ(static_cast<uint8_t>(kobtest::ReadFile(path)[size]), 0x0f) << "Close writes the rest";
}

// A process killed while a complete package is still open (extracted from
// it) must not fetch it again: the write that completes the file records
// every chunk at once, after a flush of the data, within the 28 s.
TEST_F(PartialFileTest, TheWriteThatCompletesTheFileRecordsItAtOnce) {
  const uint64_t size = 4 * kChunk;
  Kobrinth::File::GetPathType("/");
  Kobrinth::File::LayerRef stack = storagetest::RecordingStack();
  PartialFile* f = OpenPartialFile(&stack, path.c_str(), size, 1, nullptr);
  ASSERT_NE(f, nullptr);
  auto bitsOnDisk = [&] { return static_cast<uint8_t>(kobtest::ReadFile(path)[size]); };
  const std::string chunk = Pattern(0, kChunk);
  // The clock stands still, so no write-back falls due, and chunk 1 is left as the one that
  // completes the file.
  for (uint64_t c : {2u, 0u, 3u}) ASSERT_TRUE(f->WriteChunks(chunk.data(), c * kChunk, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0) << "the record of an incomplete file waits for the 28 s";
  auto& ops = storagetest::Recorded();
  // Drops the operations of the open and the first three writes, so that a flush found below
  // belongs to the completing write.
  ops.clear();
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  EXPECT_EQ(bitsOnDisk(), 0x0f) << "the last chunk records the file while it is still open";
  bool flushed = false, bitsAfterFlush = false;
  for (const auto& op : ops) {
    if (op.operation == Kobrinth::File::kOpFlush) flushed = true;
    // Offsets from size on belong to the bitfield and trailer. The flag takes the state at the
    // last such write.
    if (op.operation == Kobrinth::File::kOpWriteAt && op.offset >= static_cast<int64_t>(size)) bitsAfterFlush = flushed;
  }
  EXPECT_TRUE(bitsAfterFlush) << "the data is synced before its record";
  delete f;
}

TEST_F(PartialFileTest, DataIsFlushedBeforeItsBits) {
  const uint64_t size = 4 * kChunk;
  Kobrinth::File::GetPathType("/");
  Kobrinth::File::LayerRef stack = storagetest::RecordingStack();
  PartialFile* f = OpenPartialFile(&stack, path.c_str(), size, 1, nullptr);
  ASSERT_NE(f, nullptr);
  auto& ops = storagetest::Recorded();
  // Opening writes an empty bitfield and a trailer, which must not count as bit writes here.
  ops.clear();
  const std::string chunk = Pattern(0, kChunk);
  // The delay runs from the open and not from the first unsaved chunk, so after this jump the very
  // next write stores its bits. One chunk of four keeps the completion rule out of the test.
  g_now += 100000;
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  // ops refers to the live record, so closing before the loop adds the operations of Close to the
  // check.
  delete f;
  // Every write into the bitfield area comes after a flush that follows the
  // last data write.
  bool dataSinceFlush = false;
  int bitWrites = 0;
  for (const auto& op : ops) {
    if (op.operation == Kobrinth::File::kOpFlush) dataSinceFlush = false;
    if (op.operation != Kobrinth::File::kOpWriteAt) continue;
    // Offsets below size are data, and offset size is the single bitfield byte. Writes that start
    // behind it go to the trailer and are passed over.
    if (op.offset < static_cast<int64_t>(size)) {
      dataSinceFlush = true;
    } else if (op.offset < static_cast<int64_t>(size + 1)) {
      ++bitWrites;
      EXPECT_FALSE(dataSinceFlush) << "bits written while their data was unflushed";
    }
  }
  // Without a bit write the loop would have checked nothing.
  EXPECT_GE(bitWrites, 1);
}

TEST_F(PartialFileTest, NoSpaceFailsWithoutFillingTheDisk) {
  const uint64_t huge = 1ull << 52;  // 4 PiB
  // Taken before Open, so that the walk below stops at entries that were there earlier.
  const int32_t before = CurrentErrorDepth();
  PartialFile* f = Open(huge);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(g_sleeps, 0) << "a disk-space failure is not retried";
  bool found = false;
  for (auto* r = Kobrinth::Debug::GetErrorContext()->chain; r && r->depth > before; r = r->next)
    found = found || (r->code == 11 && r->severity == 22);
  EXPECT_TRUE(found);
  EXPECT_EQ(Kobrinth::File::GetLastError(), 11);
  // The space check has to come before the file is grown: a small remainder is allowed, a file
  // extended towards 4 PiB is not.
  EXPECT_LT(kobtest::ReadFile(path).size(), 1u << 20);
  // A failed open must also give back its lock file, or the next open would find the path taken.
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 0u);
}

TEST_F(PartialFileTest, OpenFailureIsRetriedElevenTimes) {
  // A directory at the path makes the open fail each time without any need to change permissions.
  const std::string blocked = dir + "/isdir";
  ASSERT_TRUE(Kobrinth::File::CreateDirectory(blocked.c_str(), 1, 0));
  EXPECT_EQ(OpenPartialFile(nullptr, blocked.c_str(), 10, 1, nullptr), nullptr);
  EXPECT_EQ(g_sleeps, 11);
}

TEST_F(PartialFileTest, MarkRangeRemoteIsWrittenAtClose) {
  const uint64_t size = 2 * kChunk;
  // Data of the exact length is adopted as complete, which gives both chunks a set bit to start
  // from.
  kobtest::WriteFile(path, Pattern(0, size));
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->GetCompleteFlag());
  // One byte is enough to turn its whole chunk remote: the next check asks for byte 0 of chunk 1,
  // not byte 3.
  EXPECT_TRUE(f->MarkRangeRemote(kChunk + 3, 1));
  EXPECT_FALSE(f->GetCompleteFlag());
  EXPECT_FALSE(f->IsRangeLocal(kChunk, 1));
  EXPECT_TRUE(f->IsRangeLocal(0, kChunk));
  delete f;
  // The file now carries a trailer and is longer than its data, so it is loaded by its bits and
  // not adopted as complete again.
  f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsRangeLocal(kChunk, 1)) << "the repair survives a restart";
  EXPECT_TRUE(f->IsRangeLocal(0, kChunk));
  delete f;
}

TEST_F(PartialFileTest, RemoteAfterDeferredWriteBackIsNotLost) {
  // The bits at load and at close match, but a write-back put chunk 1 on
  // disk meanwhile: Close must still write the cleared bit.
  const uint64_t size = 4 * kChunk;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  const std::string chunk = Pattern(0, kChunk);
  g_now += 100000;
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  // Establishes that the bit really reached the disk; otherwise the 0x00 at the end would prove
  // nothing. Chunk 1 is bit 1, hence 0x02.
  ASSERT_EQ(static_cast<uint8_t>(kobtest::ReadFile(path)[size]), 0x02);
  EXPECT_TRUE(f->MarkRangeRemote(kChunk, kChunk));
  delete f;
  EXPECT_EQ(static_cast<uint8_t>(kobtest::ReadFile(path)[size]), 0x00);
}

TEST_F(PartialFileTest, SecondOpenWithoutLockWritesNoMetadata) {
  const uint64_t size = 2 * kChunk;
  PartialFile* owner = Open(size);
  ASSERT_NE(owner, nullptr);
  // The lock is held by the first object, yet the open succeeds; the second object just knows that
  // it lacks the lock.
  PartialFile* other = Open(size);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->IsLockMissing());
  const std::string chunk = Pattern(0, kChunk);
  // Makes a write-back due, so the zero byte below comes from the missing lock and not from the
  // delay.
  g_now += 100000;
  EXPECT_TRUE(other->WriteChunks(chunk.data(), 0, kChunk));
  EXPECT_EQ(kobtest::ReadFile(path)[size], '\0') << "only the lock's owner writes bits";
  EXPECT_EQ(kobtest::ReadFile(path).substr(0, kChunk), chunk) << "data may be written by anyone";
  // The object without the lock goes first, to show that its Close leaves the owner's lock file
  // alone.
  delete other;
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 1u) << "the owner's lock file stays";
  delete owner;
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 0u);
}

TEST_F(PartialFileTest, IsPartialFileAndTailCheck) {
  const uint64_t size = 3 * kChunk;
  PartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(IsPartialFile(f->GetDataHandle()));
  EXPECT_TRUE(HasPartialTrailer(f->GetDataHandle(), size, 1));
  EXPECT_FALSE(CheckTailComplete(f->GetDataHandle(), size, size + 1 + kTrailerSize)) << "no chunk set";
  f->MarkComplete();
  // CheckTailComplete gets just a handle and two lengths, so it judges by what is in the file.
  // MarkComplete alone changes the bits in memory; the flush makes them visible to it.
  ASSERT_TRUE(f->FlushBitfield());
  EXPECT_TRUE(CheckTailComplete(f->GetDataHandle(), size, size + 1 + kTrailerSize));
  delete f;
  // Five bytes cannot hold a 24-byte trailer, so the check has to cope with a file that is too
  // short to read one from.
  kobtest::WriteFile(path, "short");
  Kobrinth::File::StreamRecord* h = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(path.c_str(), 0x1005, &h));
  EXPECT_FALSE(IsPartialFile(h));
  Kobrinth::File::Close(h);
}

TEST_F(PartialFileTest, AdoptHandleReadsTheTrailer) {
  const uint64_t size = 2 * kChunk;
  PartialFile* f = Open(size, 9);
  ASSERT_NE(f, nullptr);
  const std::string chunk = Pattern(0, kChunk);
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 0, kChunk));
  delete f;
  Kobrinth::File::StreamRecord* h = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(path.c_str(), 0x1005, &h));
  // No size or version is passed in: both come from the trailer, and the bits from the area before
  // it. The handle stays with the test, which closes it after deleting the adopted object.
  PartialFile* adopted = PartialFile::AdoptHandle(h, false, false);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->GetDataSize(), size);
  EXPECT_TRUE(adopted->FileVersionEquals(9));
  EXPECT_TRUE(adopted->IsRangeLocal(0, kChunk));
  EXPECT_FALSE(adopted->IsRangeLocal(kChunk, 1));
  // Matches compares the version too, so asking for 8 where 9 is stored fails with the same path
  // and size.
  EXPECT_TRUE(adopted->Matches(path.c_str(), size, 9));
  EXPECT_FALSE(adopted->Matches(path.c_str(), size, 8));
  delete adopted;
  Kobrinth::File::Close(h);
}

TEST_F(PartialFileTest, DamagedTrailerSizeAllocatesNothingHuge) {
  PartialTrailer t;
  // With chunks of one byte this claims 2^62 chunks, whose bitfield would take 2^59 bytes, while
  // the file has 124. The size must be checked against the real length before memory is requested,
  // and bits must stay null on failure.
  t.dataSize = 1ull << 62;
  t.chunkSize = 1;
  uint8_t trailer[kTrailerSize];
  EncodeTrailer(t, trailer);
  kobtest::WriteFile(path, std::string(100, 'x') + std::string(reinterpret_cast<char*>(trailer), kTrailerSize));
  Kobrinth::File::StreamRecord* h = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open(path.c_str(), 0x1005, &h));
  ChunkBitfield* bits = nullptr;
  EXPECT_FALSE(ReadPartialTrailer(h, &bits, nullptr, nullptr, nullptr));
  EXPECT_EQ(bits, nullptr);
  Kobrinth::File::Close(h);
}

}  // namespace
