// Split partial files: the ".meta" layout, when a ".meta" file is believed,
// bits after every write, and a second holder without the lock.

#include <gtest/gtest.h>

#include <string>

#include "core/File.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/tests/StorageTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Storage;
using storagetest::Pattern;

// Apart from the layout check, the tests open a data file in a fresh temporary directory through
// CreatePartialFile, then compare the bytes on disk with what the object reports as local.
// MetaBytes builds the expected ".meta" contents with the real encoder, which the layout check
// pins to literal bytes. Deleting an object and opening the same path again acts as a restart,
// since the new object can know only what reached the disk. Write order leaves no trace in final
// contents, so one test records the file operations instead.
constexpr uint32_t kChunk = 16384;

std::string MetaBytes(uint64_t size, int32_t version, uint32_t chunk, const std::string& bits) {
  uint8_t header[kSplitMetaHeaderSize];
  EncodeSplitMetaHeader(SplitMetaHeader{size, version, chunk}, header);
  return std::string(reinterpret_cast<char*>(header), kSplitMetaHeaderSize) + bits;
}

class SplitPartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("split");
    // "sub" does not exist yet, so opening has to create it; tests that plant files beforehand
    // create it themselves.
    path = dir + "/sub/data.bin";
    meta = path + ".meta";
    // The hook lives outside the fixture, so TearDown must clear it or later tests would inherit
    // it.
    SetOpenRetrySleep(&storagetest::NoSleep);
  }
  void TearDown() override { SetOpenRetrySleep(nullptr); }
  // The caller owns the result; deleting it also gives up the lock file.
  SplitPartialFile* Open(uint64_t size, int32_t version = 2) {
    return CreatePartialFile(nullptr, path.c_str(), size, version, nullptr);
  }
  std::string dir, path, meta;
};

TEST_F(SplitPartialFileTest, MetaLayoutByteForByte) {
  // Integers are little-endian: -2 becomes fe ff ff ff and 16384 (0x4000) becomes 00 40 00 00. The
  // explicit lengths keep the zero bytes, at which a plain literal would be cut.
  const std::string expected = std::string("PARTIAL1") + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                               std::string("\xfe\xff\xff\xff", 4) + std::string("\x00\x40\x00\x00", 4);
  EXPECT_EQ(MetaBytes(0x0102030405060708ull, -2, 16384, ""), expected);
  SplitMetaHeader h;
  ASSERT_TRUE(DecodeSplitMetaHeader(reinterpret_cast<const uint8_t*>(expected.data()), h));
  EXPECT_EQ(h.dataSize, 0x0102030405060708ull);
  EXPECT_EQ(h.fileVersion, -2);
  EXPECT_EQ(h.chunkSize, 16384u);
  std::string wrong = expected;
  // Only the last magic byte changes, so nothing else can cause the rejection.
  wrong[7] = '2';
  EXPECT_FALSE(DecodeSplitMetaHeader(reinterpret_cast<const uint8_t*>(wrong.data()), h));
}

TEST_F(SplitPartialFileTest, AbsentMetaIsCreatedWithZeroedBits) {
  const uint64_t size = 9 * kChunk + 1;  // 10 chunks: 2 bitfield bytes
  SplitPartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsLockMissing());
  EXPECT_EQ(kobtest::ReadFile(path).size(), size) << "the data file has exactly the streamed length";
  EXPECT_EQ(kobtest::ReadFile(meta), MetaBytes(size, 2, kChunk, std::string(2, '\0')));
  delete f;
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 0u);
}

TEST_F(SplitPartialFileTest, BitsAreWrittenAfterEveryWrite) {
  const uint64_t size = 9 * kChunk + 1;
  SplitPartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  const std::string chunk = Pattern(0, kChunk);
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  // Bits count from the lowest: chunk 1 is bit 1 of byte 0, giving 0x02.
  EXPECT_EQ(kobtest::ReadFile(meta).substr(kSplitMetaHeaderSize), std::string("\x02\x00", 2));
  // The last chunk holds a single byte, so writing one byte completes it. Chunk 9 is bit 1 of byte
  // 1.
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 9 * kChunk, 1));
  EXPECT_EQ(kobtest::ReadFile(meta).substr(kSplitMetaHeaderSize), std::string("\x02\x02", 2));
  EXPECT_FALSE(f->WriteChunks(chunk.data(), 9 * kChunk, 2)) << "past the end";
  delete f;
  f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsRangeLocal(kChunk, kChunk));
  EXPECT_TRUE(f->IsRangeLocal(9 * kChunk, 1));
  EXPECT_FALSE(f->IsRangeLocal(0, 1));
  std::string back(kChunk, '\0');
  EXPECT_TRUE(f->Read(back.data(), kChunk, kChunk));
  EXPECT_EQ(back, chunk);
  delete f;
}

TEST_F(SplitPartialFileTest, MetaIsBelievedOnlyWhenEverythingMatches) {
  const uint64_t size = 3 * kChunk;  // 1 bitfield byte
  // 0x05 sets bits 0 and 2, so a believed file has chunks 0 and 2 but lacks chunk 1.
  const std::string goodBits("\x05", 1);
  // The file is opened as version 2: a stored -2 is accepted, so the sign does not count, while 3
  // is refused.
  struct Case {
    const char* label;
    std::string meta;
    bool believed;
  } cases[] = {
      {"all fields and the length match", MetaBytes(size, 2, kChunk, goodBits), true},
      {"negative version of the same file", MetaBytes(size, -2, kChunk, goodBits), true},
      {"wrong magic", "PARTIAL2" + MetaBytes(size, 2, kChunk, goodBits).substr(8), false},
      {"other data size", MetaBytes(size + 1, 2, kChunk, goodBits), false},
      {"other chunk size", MetaBytes(size, 2, kChunk / 2, goodBits), false},
      {"chunk size 0", MetaBytes(size, 2, 0, goodBits), false},
      {"other file version", MetaBytes(size, 3, kChunk, goodBits), false},
      {"too short", MetaBytes(size, 2, kChunk, ""), false},
      {"too long", MetaBytes(size, 2, kChunk, goodBits + "x"), false},
  };
  // Both files are planted anew each round, because opening may rewrite the ".meta" of the round
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Kobrinth::File::CreateDirectory((dir + "/sub").c_str(), 1, 0);
    kobtest::WriteFile(path, Pattern(0, size));
    kobtest::WriteFile(meta, c.meta);
    SplitPartialFile* f = Open(size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->IsRangeLocal(0, kChunk), c.believed);
    EXPECT_EQ(f->IsRangeLocal(2 * kChunk, kChunk), c.believed);
    EXPECT_FALSE(f->IsRangeLocal(kChunk, 1));
    EXPECT_EQ(f->GetDataSize(), size);
    EXPECT_EQ(f->GetChunkSize(), kChunk);
    const std::string rewritten = kobtest::ReadFile(meta);
    // A refused ".meta" is replaced during the open itself, before any chunk is written.
    if (!c.believed) {
      EXPECT_EQ(rewritten, MetaBytes(size, 2, kChunk, std::string(1, '\0')));
    }
    delete f;
  }
}

TEST_F(SplitPartialFileTest, DataOfAnotherLengthIsResized) {
  const uint64_t size = 2 * kChunk;
  Kobrinth::File::CreateDirectory((dir + "/sub").c_str(), 1, 0);
  kobtest::WriteFile(path, Pattern(0, 5 * kChunk));
  // The header fits the requested size and the bits claim both chunks, leaving the five-chunk data
  // length as the only reason to drop them.
  kobtest::WriteFile(meta, MetaBytes(size, 2, kChunk, "\x03"));  // a good-looking ".meta" of a stale file
  SplitPartialFile* f = Open(size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kobtest::ReadFile(path).size(), size);
  EXPECT_FALSE(f->IsRangeLocal(0, 1)) << "a resized file's bits start empty";
  delete f;
}

TEST_F(SplitPartialFileTest, SecondHolderWithoutLockSkipsMetadata) {
  const uint64_t size = 2 * kChunk;
  SplitPartialFile* owner = Open(size);
  ASSERT_NE(owner, nullptr);
  SplitPartialFile* other = Open(size);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->IsLockMissing());
  const std::string chunk = Pattern(0, kChunk);
  EXPECT_TRUE(other->WriteChunks(chunk.data(), 0, kChunk));
  // The data is written but its bit stays clear on disk, so a later open would treat the chunk as
  // missing.
  EXPECT_EQ(kobtest::ReadFile(meta).substr(kSplitMetaHeaderSize), std::string(1, '\0'));
  EXPECT_EQ(kobtest::ReadFile(path).substr(0, kChunk), chunk);
  delete other;
  // The lock file belongs to the owner and must outlive the second holder.
  EXPECT_EQ(Kobrinth::File::GetPathType((path + ".lock").c_str()), 1u);
  delete owner;
}

TEST_F(SplitPartialFileTest, DataReachesTheDiskBeforeItsBits) {
  const uint64_t size = 4 * kChunk;
  Kobrinth::File::GetPathType("/");
  Kobrinth::File::LayerRef stack = storagetest::RecordingStack();
  SplitPartialFile* f = CreatePartialFile(&stack, path.c_str(), size, 2, nullptr);
  ASSERT_NE(f, nullptr);
  auto& ops = storagetest::Recorded();
  // Drops the operations of the open itself, so that only the two writes below are judged.
  ops.clear();
  const std::string chunk = Pattern(0, kChunk);
  ASSERT_TRUE(f->WriteChunks(chunk.data(), kChunk, kChunk));
  ASSERT_TRUE(f->WriteChunks(chunk.data(), 0, kChunk));
  // True from a data write until the next flush of that file. Bits written in between could, after
  // a crash, claim data that never reached the disk.
  bool unflushed = false;
  int metaWrites = 0, flushes = 0;
  for (const auto& op : ops) {
    if (op.operation == Kobrinth::File::kOpFlush && op.path == path) {
      unflushed = false;
      ++flushes;
    }
    if (op.operation != Kobrinth::File::kOpWriteAt) continue;
    if (op.path == path) unflushed = true;
    if (op.path == meta) {
      ++metaWrites;
      EXPECT_FALSE(unflushed) << "bits written before their data was flushed";
    }
  }
  // The lower bounds matter: with nothing recorded, the loop above would pass without checking
  // anything.
  EXPECT_GE(flushes, 2) << "the flush reaches the layers the file was opened on";
  EXPECT_GE(metaWrites, 2);
  delete f;
}

TEST_F(SplitPartialFileTest, FullDiskIsReportedNotFilled) {
  // Taken before the open, so that earlier errors are not counted.
  const int32_t before = CurrentErrorDepth();
  EXPECT_EQ(Open(1ull << 52), nullptr);
  EXPECT_TRUE(HasPartialFileErrorSince(before));
  // Staying under 1 MiB shows that the open gave up without writing data until the disk was full.
  EXPECT_LT(kobtest::ReadFile(path).size(), 1u << 20);
}

}  // namespace
