// The library's small containers: growth and shrink rules, cluster repair,
// inline/heap switching, exact reservation, the string arena; and the
// storage query's local answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "archive/ByteVector.h"
#include "archive/HeapBuffer.h"
#include "archive/NameHashTable.h"
#include "archive/StorageQuery.h"
#include "archive/StringArena.h"
#include "core/InlineBuffer.h"

namespace {

using Kobrinth::Util::NameHashTable;

// Drives each container across the exact sizes where its behaviour changes and checks capacity,
// pointers and contents on both sides. The hash table tests store an int in a slot's value bytes
// through ValueOf and read it back with IntOf, so a slot that moves during growth, shrinking or
// removal can still be recognised. The last test swaps the process-wide storage query for a fake
// and must put the default back before the fake goes out of scope.
NameHashTable::Value ValueOf(int i) {
  NameHashTable::Value v{};
  memcpy(v.bytes, &i, sizeof i);
  return v;
}
int IntOf(const NameHashTable::Value& v) {
  int i;
  memcpy(&i, v.bytes, sizeof i);
  return i;
}

TEST(ContainersTest, NameHashTableGrowsAndShrinksAtItsThresholds) {
  NameHashTable t;
  EXPECT_EQ(t.Capacity(), 0);
  int32_t index = 0;
  EXPECT_FALSE(t.Find(NameHashTable::MakeKey("x"), &index));
  // The first insert takes the table from 0 to 8 slots. The sixth finds five keys, below the limit
  // of 8 * 3 / 4 = 6, so the capacity stays at 8.
  for (int i = 0; i < 6; ++i) *t.Insert(NameHashTable::MakeKey(("k" + std::to_string(i)).c_str())) = ValueOf(i);
  EXPECT_EQ(t.Capacity(), 8);
  EXPECT_EQ(t.Count(), 6);
  *t.Insert(NameHashTable::MakeKey("k6")) = ValueOf(6);  // 6 >= 24 / 4: grow first
  EXPECT_EQ(t.Capacity(), 16);
  *t.Insert(NameHashTable::MakeKey("k6")) = ValueOf(66);  // same key: no new slot
  EXPECT_EQ(t.Count(), 7);
  NameHashTable::Value out;
  ASSERT_TRUE(t.Remove(NameHashTable::MakeKey("k0"), &out));
  EXPECT_EQ(IntOf(out), 0);
  EXPECT_EQ(t.Capacity(), 16) << "6 keys: not below 48 / 8";
  ASSERT_TRUE(t.Remove(NameHashTable::MakeKey("k1"), &out));
  EXPECT_EQ(t.Capacity(), 8) << "5 < 48 / 8 shrinks";
  // Growing and shrinking both rehash, so each remaining key must still lead to its own value; k6
  // carries 66 from the second insert.
  for (int i = 2; i < 7; ++i) {
    ASSERT_TRUE(t.Find(NameHashTable::MakeKey(("k" + std::to_string(i)).c_str()), &index)) << i;
    EXPECT_EQ(IntOf(t.Slots()[index].value), i == 6 ? 66 : i);
  }
  for (int i = 2; i < 7; ++i) ASSERT_TRUE(t.Remove(NameHashTable::MakeKey(("k" + std::to_string(i)).c_str()), &out));
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Capacity(), 8) << "a table of 8 slots never shrinks";
  EXPECT_FALSE(t.Remove(NameHashTable::MakeKey("k2"), &out));
  t.Clear();
  EXPECT_EQ(t.Capacity(), 0);
}

TEST(ContainersTest, RemovingInsideAClusterKeepsTheRestFindable) {
  // Keys chosen to collide: same low bits (all start at one slot).
  NameHashTable t;
  const uint64_t keys[] = {0x1000000000000043ull, 0x2000000000000043ull, 0x3000000000000043ull, 0x4000000000000044ull,
                           0x5000000000000043ull};
  // Five keys stay under the growth limit of six, so no rehash hides what the removal does to the
  // cluster.
  for (int i = 0; i < 5; ++i) *t.Insert(keys[i]) = ValueOf(i);
  ASSERT_EQ(t.Capacity(), 8);
  NameHashTable::Value out;
  // Taking a key from the middle leaves a gap. Unless the later keys are moved up or the gap is
  // marked, a probe that stops at an empty slot would miss them.
  ASSERT_TRUE(t.Remove(keys[1], &out));
  for (int i = 0; i < 5; ++i) {
    int32_t index = 0;
    EXPECT_EQ(t.Find(keys[i], &index), i != 1) << i;
    if (i != 1) {
      EXPECT_EQ(IntOf(t.Slots()[index].value), i);
    }
  }
}

TEST(ContainersTest, NameKeys) {
  EXPECT_EQ(NameHashTable::MakeKey(nullptr), NameHashTable::MakeKey(""));
  EXPECT_NE(NameHashTable::MakeKey("a"), NameHashTable::MakeKey("A")) << "callers lower-case names themselves";
  std::set<uint64_t> keys;
  for (int i = 0; i < 5000; ++i) {
    uint64_t k = NameHashTable::MakeKey(("file" + std::to_string(i)).c_str());
    // The low six bits are set in each key made from a name, so such a key cannot be 0.
    EXPECT_EQ(k & 0x3F, 0x3Fu);
    EXPECT_NE(k, 0u);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 5000u);
}

TEST(ContainersTest, InlineBufferSwitchesBetweenInlineAndHeap) {
  // On the heap: g++ -O2 misreads the bounds of a stack instance (-Warray-bounds).
  auto owner = std::make_unique<Kobrinth::Util::InlineBuffer<4096>>();
  auto& b = *owner;
  ASSERT_TRUE(b.Resize(4096));
  EXPECT_EQ(b.Data(), b.inlineArea);
  for (uint32_t i = 0; i < 4096; ++i) b.Data()[i] = static_cast<uint8_t>(i);
  // One byte over the inline area moves the data to the heap, and the 4096 bytes written so far
  // must move with it. Byte 4096 is new and is not checked.
  ASSERT_TRUE(b.Resize(4097));
  EXPECT_NE(b.Data(), b.inlineArea);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(b.Data()[i], static_cast<uint8_t>(i));
  // Shrinking below the limit goes back to the inline area, so a pointer taken from Data() is
  // stale after a Resize that crosses it.
  ASSERT_TRUE(b.Resize(10));
  EXPECT_EQ(b.Data(), b.inlineArea);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(b.Data()[i], static_cast<uint8_t>(i));
}

TEST(ContainersTest, HeapBufferAndByteVector) {
  Kobrinth::Util::HeapBuffer h;
  h.Resize(8);
  memcpy(h.Data(), "abcdefgh", 8);
  h.Resize(4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.Data()), 4), "abcd");
  h.Resize(0);
  EXPECT_EQ(h.Data(), nullptr);
  EXPECT_EQ(h.Size(), 0u);

  Kobrinth::Util::ByteVector v;
  v.Reserve(10);
  EXPECT_EQ(v.Capacity(), 10u);
  v.Append("0123456789", 10);
  // A smaller reservation is ignored; capacity does not go down here.
  v.Reserve(5);
  EXPECT_EQ(v.Capacity(), 10u);
  v.Append("x", 1);
  EXPECT_EQ(v.Capacity(), 11u) << "exact reservation";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.Data()), v.Size()), "0123456789x");
}

TEST(ContainersTest, StringArenaLeavesATerminatorAfterEachPiece) {
  char block[20] = {};
  Kobrinth::Util::StringArena a(block, 20);
  // Five characters and a terminator take 6 of the 20 bytes, leaving 14. The next piece takes 3
  // and leaves 11.
  char* first = a.Append("hello", 5);
  ASSERT_EQ(first, block);
  EXPECT_EQ(a.Remaining(), 14u);
  char* second = a.Append("xy", 2);
  EXPECT_EQ(second, block + 6);
  EXPECT_STREQ(first, "hello");
  EXPECT_STREQ(second, "xy");
  EXPECT_EQ(a.Remaining(), 11u);
  char* third = a.Append("1", 1);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(a.Remaining(), 9u);

  char block2[10] = {};
  Kobrinth::Util::StringArena b(block2, 10);
  EXPECT_NE(b.Append("12345678", 8), nullptr) << "10 left accepts 8";
  Kobrinth::Util::StringArena c(block2, 10);
  // Nine characters and a terminator would fill the 10 bytes exactly, yet are refused: one byte
  // must remain beyond the terminator.
  EXPECT_EQ(c.Append("123456789", 9), nullptr) << "10 left refuses 9";
}

// Calls a range local when it ends at or before byte 100, so a test can pick either answer by
// offset and size.
class FakeStorage : public Kobrinth::Vexpak::StorageQuery {
 public:
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t offset, uint64_t size) override {
    return offset + size <= 100;
  }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return true; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
};

TEST(ContainersTest, StorageQueryAnswersLocalUntilStreamingRegisters) {
  // Only a non-null token; the fake ignores the stream it is given.
  auto* stream = reinterpret_cast<Kobrinth::File::StreamRecord*>(0x1000);
  using namespace Kobrinth::Vexpak;
  EXPECT_TRUE(IsRangeLocal(stream, 0, 1u << 30));
  EXPECT_FALSE(GetStorageQuery().IsStreamedWritable(stream));
  EXPECT_FALSE(GetStorageQuery().MarkRangeRemote(stream, 0, 10));
  FakeStorage fake;
  RegisterStorageQuery(&fake);
  EXPECT_TRUE(IsRangeLocal(stream, 0, 100));
  EXPECT_FALSE(IsRangeLocal(stream, 50, 100));
  // The fake would say no, since 500 + 0 is over 100, so the free function must answer this itself
  // before asking the query. The null stream below works the same way.
  EXPECT_TRUE(IsRangeLocal(stream, 500, 0)) << "an empty range is local";
  EXPECT_TRUE(IsRangeLocal(nullptr, 500, 10)) << "no stream: local";
  EXPECT_TRUE(GetStorageQuery().IsStreamedWritable(stream));
  // Null brings back the default answers and drops the pointer to the local fake.
  RegisterStorageQuery(nullptr);
  EXPECT_TRUE(IsRangeLocal(stream, 50, 100));
}

}  // namespace
