// The align unit over a recording bottom layer: the 3 MiB write at 0.5 MiB,
// eviction order, reads around the end, write-back failures, set size and
// release of buffers.
#include "archive/AlignUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "archive/CoreServices.h"
#include "archive/FileObject.h"
#include "archive/IOStackManager.h"

namespace {

using namespace System_Vexpak;
using Kobrinth::Vexpak::FileObject;

// The offsets and sizes below are built from this, since one cached unit covers 1 MiB: offset 3 *
// MiB + 5 is byte 5 of unit 3.
constexpr uint64_t MiB = 1 << 20;

// Stands in for the file below the align unit. The log keeps requests in the order they arrive, so
// a test can tell what was sent down from what stayed cached.
struct Disk {
  std::vector<uint8_t> bytes;
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> log;  // (operation, offset, count)
  bool failWrites = false;
};
// DiskOp is handed just the layer and the request, so it reaches the running test's disk through
// this pointer, which is valid from SetUp to TearDown.
Disk* g_disk = nullptr;

bool DiskOp(IOLayer*, IORequest* r) {
  Disk& d = *g_disk;
  switch (r->operation) {
    case IO_OP_OPEN:
    case IO_OP_CLOSE:
    case IO_OP_FLUSH:
    case IO_OP_RELEASE_BUFFERS: d.log.emplace_back(r->operation, 0, 0); return true;
    case IO_OP_GET_SIZE: r->offset = d.bytes.size(); return true;
    case IO_OP_SET_SIZE:
      d.bytes.resize(size_t(r->offset));
      d.log.emplace_back(r->operation, r->offset, 0);
      return true;
    case IO_OP_READ: {
      d.log.emplace_back(r->operation, r->offset, r->count);
      // A read that starts past the end fails, while one that starts exactly at the end succeeds
      // with 0 bytes. With 100 bytes on disk, offset 90 and count 20 give 10 bytes.
      if (r->offset > d.bytes.size()) return false;
      const size_t n = std::min<size_t>(r->count, d.bytes.size() - size_t(r->offset));
      memcpy(r->buffer, d.bytes.data() + r->offset, n);
      r->count = uint32_t(n);
      return true;
    }
    case IO_OP_WRITE:
      // Logged before the failure check, so a refused write shows up in Writes() as well.
      d.log.emplace_back(r->operation, r->offset, r->count);
      if (d.failWrites) return false;
      // A write past the end grows the disk, and resize fills the gap with zeros.
      // ThreeMiBAtHalfAMiB depends on it: its first write lands at 1 MiB of an empty disk.
      if (d.bytes.size() < r->offset + r->count) d.bytes.resize(size_t(r->offset + r->count));
      memcpy(d.bytes.data() + r->offset, r->buffer, r->count);
      return true;
    default: return false;
  }
}

// Puts the align unit directly on DiskOp. Send builds a request for the top layer, and whatever
// the unit does not settle in its cache goes on to DiskOp, where it is logged.
class AlignUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_disk = &disk_;
    // Operation codes are 4 apart and SlotOf turns each into its index. Every slot gets the same
    // function, which tells the operations apart itself.
    for (uint32_t op = IO_OP_OPEN; op <= IO_OP_GET_PHYSICAL_SPAN; op += 4) bottom_.slots[SlotOf(op)] = DiskOp;
    // The layer is copied so that it can be linked to this fixture's bottom layer without changing
    // the shared one.
    top_ = kIOAlignUnitLayer;
    top_.below = &bottom_;
    Kobrinth::Vexpak::Core::ClearErrorReports();
  }
  void TearDown() override {
    // Closing has to come before g_disk is cleared, because DiskOp dereferences it for any request
    // the close sends down. The check skips files that no longer hold align state.
    if (file_.alignState) Send(IO_OP_CLOSE);
    g_disk = nullptr;
  }
  bool Send(uint32_t op, uint8_t* buffer = nullptr, uint64_t offset = 0, uint64_t count = 0, uint64_t* out = nullptr) {
    IORequest r;
    r.operation = op;
    r.file = &file_;
    r.buffer = buffer;
    r.offset = offset;
    r.count = uint32_t(count);
    const bool ok = SendRequest(&top_, &r);
    // Results come back inside the request: a size in its offset field, the number of bytes moved
    // in its count field.
    if (out) *out = op == IO_OP_GET_SIZE ? r.offset : r.count;
    return ok;
  }
  bool Write(uint64_t offset, const std::vector<uint8_t>& data) {
    return Send(IO_OP_WRITE, const_cast<uint8_t*>(data.data()), offset, data.size());
  }
  // A failed read and a read of 0 bytes both return an empty vector, so a test that must tell them
  // apart passes ok.
  std::vector<uint8_t> Read(uint64_t offset, uint64_t count, bool* ok = nullptr) {
    std::vector<uint8_t> out(static_cast<size_t>(count), 0);
    uint64_t got = 0;
    const bool r = Send(IO_OP_READ, out.data(), offset, count, &got);
    if (ok) *ok = r;
    out.resize(size_t(r ? got : 0));
    return out;
  }
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> Writes() const {
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> w;
    for (const auto& e : disk_.log)
      if (std::get<0>(e) == IO_OP_WRITE) w.push_back(e);
    return w;
  }
  IOAlignUnit& Unit() { return *GetAlignUnit(&file_); }

  Disk disk_;
  IOLayer bottom_;
  IOLayer top_;
  FileObject file_;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The product alone repeats every 256 bytes. The shifted term adds 1 per 64 KiB, so data put
  // into the wrong unit shows: with seed 7, byte 0 is 7 and byte 1 MiB is 23.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 16));
  return v;
}

TEST_F(AlignUnitTest, ThreeMiBAtHalfAMiB) {
  ASSERT_TRUE(Send(IO_OP_OPEN));
  const auto data = Pattern(3 * MiB, 7);
  ASSERT_TRUE(Write(MiB / 2, data));
  // Head and tail went into cached units 0 and 3; the two whole units below, in one request.
  using W = std::tuple<uint32_t, uint64_t, uint64_t>;
  EXPECT_EQ(Writes(), (std::vector<W>{W{IO_OP_WRITE, MiB, 2 * MiB}}));
  uint64_t size = 0;
  ASSERT_TRUE(Send(IO_OP_GET_SIZE, nullptr, 0, 0, &size));
  // The disk holds just 3 MiB at this point, so the size has to count the tail that is still
  // cached.
  EXPECT_EQ(size, 3 * MiB + MiB / 2);
  // Clearing the log leaves just the flush's own writes for the next check.
  disk_.log.clear();
  ASSERT_TRUE(Send(IO_OP_FLUSH));
  // Unit 0 goes out whole although only its second half was written, while unit 3 stops at the end
  // of the file, half a MiB in.
  EXPECT_EQ(Writes(), (std::vector<W>{W{IO_OP_WRITE, 0, MiB}, W{IO_OP_WRITE, 3 * MiB, MiB / 2}}));
  ASSERT_EQ(disk_.bytes.size(), 3 * MiB + MiB / 2);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk_.bytes.begin() + MiB / 2));
  EXPECT_EQ(Read(MiB / 2, 3 * MiB), data);
}

TEST_F(AlignUnitTest, FifthUnitEvictsTheLeastRecentlyUsed) {
  ASSERT_TRUE(Send(IO_OP_OPEN));
  // Units 0..3 touched (3 and 1 dirty), then 0 again: LRU order is 1, 2, 3, 0 (oldest first).
  ASSERT_TRUE(Write(3 * MiB + 5, {1, 2, 3}));
  // The touches run 3, 1, 2, 0, which makes unit 3 the first to go and unit 1 the next.
  ASSERT_TRUE(Write(1 * MiB + 9, {4}));
  Read(2 * MiB, 1);
  Read(0, 1);
  Read(0, 1);
  EXPECT_TRUE(Writes().empty());
  using W = std::tuple<uint32_t, uint64_t, uint64_t>;
  // Unit 4: evicts unit 3 (least recently used, dirty) -> written back.
  ASSERT_TRUE(Write(4 * MiB + 1, {9}));
  ASSERT_EQ(Writes().size(), 1u);
  // The write back covers 8 bytes because the file ended at 3 MiB + 8 when unit 3 was evicted.
  EXPECT_EQ(Writes()[0], (W{IO_OP_WRITE, 3 * MiB, 8}));
  // Unit 5: evicts unit 1 (dirty) next.
  ASSERT_TRUE(Write(5 * MiB, {9}));
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[1], (W{IO_OP_WRITE, 1 * MiB, MiB}));
  // Unit 6: evicts unit 2 (clean): nothing written.
  Read(0, 1);
  ASSERT_TRUE(Write(6 * MiB, {9}));
  EXPECT_EQ(Writes().size(), 2u);
  // Both units have left the cache, so these reads show that the evicted bytes can be fetched from
  // the disk again.
  EXPECT_EQ(Read(3 * MiB + 5, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Read(1 * MiB + 9, 1), (std::vector<uint8_t>{4}));
}

TEST_F(AlignUnitTest, ReadsAroundTheEnd) {
  disk_.bytes = Pattern(MiB + 100, 3);
  ASSERT_TRUE(Send(IO_OP_OPEN));
  bool ok = false;
  EXPECT_TRUE(Read(MiB + 100, 10, &ok).empty());
  EXPECT_TRUE(ok) << "a read at the end succeeds with 0 bytes";
  Read(MiB + 101, 1, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Kobrinth::Vexpak::Core::GetFileApiError(), 10u);
  const auto reports = Kobrinth::Vexpak::Core::GetErrorReports();
  ASSERT_FALSE(reports.empty());
  // SetUp cleared the reports, so the first one belongs to this test, and the read exactly at the
  // end left none before it.
  EXPECT_EQ(reports[0].text, "IOAlignUnit::Read - Range Error");
  EXPECT_EQ(reports[0].code, 10);
  EXPECT_EQ(reports[0].severity, 1);
  // Clamped at the end; a read ending at the end goes straight down.
  EXPECT_EQ(Read(MiB + 50, 500), std::vector<uint8_t>(disk_.bytes.begin() + MiB + 50, disk_.bytes.end()));
  // What is cached and dirty is seen by every read, also the direct ones.
  ASSERT_TRUE(Write(MiB + 90, {0xAA, 0xBB}));
  EXPECT_EQ(Read(MiB + 90, 10),
            (std::vector<uint8_t>{0xAA, 0xBB, disk_.bytes[MiB + 92], disk_.bytes[MiB + 93], disk_.bytes[MiB + 94],
                                  disk_.bytes[MiB + 95], disk_.bytes[MiB + 96], disk_.bytes[MiB + 97],
                                  disk_.bytes[MiB + 98], disk_.bytes[MiB + 99]}));
  // A dirty unit inside a read that goes straight down is written back first.
  ASSERT_TRUE(Write(MiB, {0x11, 0x22}));
  EXPECT_EQ(Read(MiB, 2), (std::vector<uint8_t>{0x11, 0x22}));
  const auto direct = Read(MiB, 100);
  ASSERT_EQ(direct.size(), 100u);
  EXPECT_EQ(direct[0], 0x11);
  EXPECT_EQ(direct[90], 0xAA);
  // Looks at the disk itself, since the returned bytes alone would not show that the write back
  // happened.
  EXPECT_EQ(disk_.bytes[MiB], 0x11);
}

TEST_F(AlignUnitTest, FailedWriteBackKeepsTheUnit) {
  ASSERT_TRUE(Send(IO_OP_OPEN));
  ASSERT_TRUE(Write(10, {1, 2, 3}));
  disk_.failWrites = true;
  EXPECT_FALSE(Send(IO_OP_FLUSH));
  // The unit must stay dirty after the failed flush, or the later flush would have nothing to
  // write and the bytes would be lost.
  EXPECT_TRUE(Unit().slots[0].dirty);
  // Evictions that cannot write back fail instead of dropping the data.
  for (uint64_t u = 1; u <= 3; ++u) ASSERT_TRUE(Write(u * MiB, {5}));
  EXPECT_FALSE(Write(4 * MiB, {6}));
  EXPECT_FALSE(Send(IO_OP_RELEASE_BUFFERS));
  disk_.failWrites = false;
  ASSERT_TRUE(Send(IO_OP_FLUSH));
  EXPECT_EQ(std::vector<uint8_t>(disk_.bytes.begin() + 10, disk_.bytes.begin() + 13), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Send(IO_OP_CLOSE));
}

TEST_F(AlignUnitTest, SetSizeAndReleaseBuffers) {
  ASSERT_TRUE(Send(IO_OP_OPEN));
  ASSERT_TRUE(Write(0, Pattern(2 * MiB + 10, 1)));
  ASSERT_TRUE(Write(2 * MiB, Pattern(10, 2)));
  ASSERT_TRUE(Send(IO_OP_SET_SIZE, nullptr, MiB + 4));
  uint64_t size = 0;
  ASSERT_TRUE(Send(IO_OP_GET_SIZE, nullptr, 0, 0, &size));
  EXPECT_EQ(size, MiB + 4);
  ASSERT_TRUE(Send(IO_OP_SET_SIZE, nullptr, 2 * MiB + 10));
  // The pattern had 141 at 1 MiB + 4 (4 * 31 + 1 + 16), so zeros here cannot be left over from the
  // first write.
  EXPECT_EQ(Read(MiB + 4, 8), std::vector<uint8_t>(8, 0)) << "bytes cut off read as zero once grown again";
  ASSERT_TRUE(Write(3, {7, 7}));
  ASSERT_TRUE(Send(IO_OP_RELEASE_BUFFERS));
  EXPECT_EQ(Unit().raw, nullptr);
  EXPECT_EQ(disk_.bytes[3], 7) << "released buffers were written back first";
  // The buffers are gone by now, so this read has to work without reopening the file.
  EXPECT_EQ(Read(3, 2), (std::vector<uint8_t>{7, 7}));
}

}  // namespace
