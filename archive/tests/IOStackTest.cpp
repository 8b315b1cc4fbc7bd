// The IO layer stack: composition from flag masks, compaction, the manager's
// one stack per mask.
#include "archive/IOStackManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "archive/FileObject.h"

namespace {

using namespace System_Vexpak;

// Follows the below pointers from the given level down to the default layer, so the order of the
// result shows the order of the stack as well as its content.
std::vector<uint32_t> FlagsTopDown(IOLayer* top) {
  std::vector<uint32_t> flags;
  for (IOLayer* l = top; l; l = l->below) flags.push_back(l->flags);
  return flags;
}

struct CompositionCase {
  const char* name;
  uint32_t mask;
  std::vector<uint32_t> flags;  // from the top down to the default layer
};

TEST(IOStackTest, CompositionFromMasks) {
  const uint32_t B = IO_LAYER_NO_BASE_OFFSET;
  // A level's flags are those of the level below plus its own bit, so each row reads as a running
  // sum from right to left. IO_LAYER_NO_BASE_OFFSET in the mask suppresses the base offset level:
  // archive alone gives {B | 2, 2, 0}, and with that bit {2, 0}. The extension level adds no bit,
  // which is why B | 1 appears twice in its row.
  const CompositionCase cases[] = {
      {"mask 0", 0, {B, 0}},
      {"file", IO_LAYER_FILE, {B | 1, 1, 0}},
      {"archive and file: archive only", IO_LAYER_ARCHIVE | IO_LAYER_FILE, {B | 2, 2, 0}},
      {"memory and file: memory only", IO_LAYER_MEMORY | IO_LAYER_FILE, {B | 4, 4, 0}},
      {"archive without base offset", IO_LAYER_ARCHIVE | IO_LAYER_NO_BASE_OFFSET, {2, 0}},
      {"align alone pushes nothing", IO_LAYER_ALIGN, {B, 0}},
      {"write verify pushes two", IO_LAYER_FILE | IO_LAYER_WRITE_VERIFY, {B | 0x181, B | 0x101, B | 1, 1, 0}},
      {"extension is an empty level", IO_LAYER_FILE | IO_LAYER_EXTENSION, {B | 1, B | 1, 1, 0}},
      {"everything, in order",
       IO_LAYER_ARCHIVE | IO_LAYER_DELTA | IO_LAYER_CHECKSUM | IO_LAYER_EXTENSION | IO_LAYER_WRITE_VERIFY |
           IO_LAYER_METADATA | IO_LAYER_MD5_BLOCK | IO_LAYER_LOCKING,
       {0xC79A, 0xC78A, 0x878A, 0x858A, 0x850A, 0x840A, 0x840A, 0x8402, 0x8002, 2, 0}},
  };
  for (const auto& c : cases) {
    // The top level is a local object; the levels that BuildStack hangs below it are given back by
    // FreeLayerChain once their flags have been copied out.
    IOLayer top;
    BuildStack(&top, c.mask);
    std::vector<uint32_t> got = FlagsTopDown(&top);
    EXPECT_EQ(got, c.flags) << c.name;
    FreeLayerChain(&top);
  }
}

TEST(IOStackTest, CompactionKeepsImplementationsContiguousFromTheTop) {
  for (uint32_t mask : {0u, 0x1u, 0x2u, 0x4u, 0x15u, 0x8001u, 0x47FFu}) {
    IOLayer* top = IOStackManager::GetStack(mask);
    for (uint32_t k = 0; k < kIOOperationCount; ++k) {
      // Set at the first level without an implementation for slot k. From there down no level may
      // have one, so whoever walks the slots can stop at the first null without missing a layer.
      bool seenNull = false;
      for (IOLayer* l = top; l; l = l->below) {
        if (!l->slots[k]) {
          seenNull = true;
        } else {
          EXPECT_FALSE(seenNull) << "mask " << mask << " slot " << k;
        }
      }
      EXPECT_NE(top->slots[k], nullptr) << "the default layer implements every slot";
    }
  }
}

TEST(IOStackTest, MaskZeroFailsEverythingButThePhysicalSpan) {
  IOLayer* top = IOStackManager::GetStack(0);
  Kobrinth::Vexpak::FileObject file;
  // Operation codes are 4 apart, hence the step. A new request is built for each code so that
  // nothing left by one operation reaches the next.
  for (uint32_t op = IO_OP_OPEN; op <= IO_OP_RELEASE_BUFFERS; op += 4) {
    IORequest r;
    r.operation = op;
    r.file = &file;
    uint8_t byte = 0;
    r.buffer = &byte;
    r.count = 1;
    EXPECT_FALSE(SendRequest(top, &r)) << op;
  }
  IORequest span;
  span.operation = IO_OP_GET_PHYSICAL_SPAN;
  span.file = &file;
  span.offset = 1234;
  span.count = 56;
  EXPECT_TRUE(SendRequest(top, &span));
  // With nothing but the base offset and default levels in the stack, the span comes back
  // unchanged.
  EXPECT_EQ(span.offset, 1234u);
  EXPECT_EQ(span.count, 56u);
  IORequest bad;
  bad.operation = 52;
  bad.file = &file;
  EXPECT_FALSE(SendRequest(top, &bad)) << "unknown operation codes fail";
}

TEST(IOStackTest, OneStackPerMask) {
  EXPECT_EQ(IOStackManager::GetStack(IO_LAYER_FILE), IOStackManager::GetStack(IO_LAYER_FILE));
  EXPECT_EQ(IOStackManager::GetFileStack(), IOStackManager::GetStack(IO_LAYER_FILE));
  // Bits that push nothing still make a separate, identical stack.
  IOLayer* plain = IOStackManager::GetStack(IO_LAYER_MEMORY);
  // Bit 0x20 adds no level, yet the whole mask is the key of the lookup, so the two pointers
  // differ while the flags agree.
  IOLayer* odd = IOStackManager::GetStack(IO_LAYER_MEMORY | 0x20);
  EXPECT_NE(plain, odd);
  EXPECT_EQ(FlagsTopDown(plain), FlagsTopDown(odd));
  IOLayer* ext = IOStackManager::GetStack(IO_LAYER_MEMORY | IO_LAYER_EXTENSION);
  EXPECT_NE(ext, plain);
}

TEST(IOStackTest, ConcurrentFirstUseYieldsOneStack) {
  for (uint32_t round = 0; round < 20; ++round) {
    // The masks run from 0x10000 to 0x10013, which no other test here asks for. Each round
    // therefore starts without a stack for its mask, and the eight threads race to create it.
    const uint32_t mask = 0x10000u + round;  // new masks each round
    std::vector<IOLayer*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because i moves on while the threads run. Each thread writes
    // its own element of seen, so the vector needs no lock, and it is read only after all the
    // joins.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = IOStackManager::GetStack(mask); });
    for (auto& t : threads) t.join();
    for (IOLayer* s : seen) EXPECT_EQ(s, seen[0]);
  }
  // Earlier entries are all still there.
  EXPECT_EQ(IOStackManager::GetStack(0x10000u), IOStackManager::GetStack(0x10000u));
}

}  // namespace
