// The DCL explode decoder: result codes, the published known answer, window
// rules, and round trips through a small test-only encoder that uses the
// same fixed code tables.
#include "archive/PkExplode.h"

#include "archive/tests/DclTestEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kobtest::dcl::BitWriter;
using kobtest::dcl::Bytes;
using kobtest::dcl::CanonicalCodes;
using kobtest::dcl::Encoder;
using kobtest::dcl::kLengthLengths;
using kobtest::dcl::kLiteralSpace;

// Collects what the decoder hands over, both as one string and as the size of each block, so tests
// can check where the output was split. refuseAt of -1 never equals a block count, so nothing is
// refused by default.
struct Sink {
  std::string bytes;
  std::vector<uint32_t> blocks;
  int refuseAt = -1;  // index of the hand-over to refuse
};

struct Source {
  const Bytes* data;
  bool given = false;
};

// Gives the whole input in one piece; the second call returns 0, which tells the decoder that the
// input has ended.
uint32_t In(void* c, const uint8_t** p) {
  auto* s = static_cast<Source*>(c);
  if (s->given) return 0;
  s->given = true;
  *p = s->data->data();
  return static_cast<uint32_t>(s->data->size());
}

int Out(void* c, const uint8_t* bytes, uint32_t n) {
  auto* s = static_cast<Sink*>(c);
  // Tested before anything is recorded, so a refused block appears in neither blocks nor bytes.
  // The count of blocks accepted so far is the index of the current one.
  if (static_cast<int>(s->blocks.size()) == s->refuseAt) return 1;
  s->blocks.push_back(n);
  s->bytes.append(reinterpret_cast<const char*>(bytes), n);
  return 0;
}

int Explode(const Bytes& data, Sink& sink) {
  Source src{&data};
  return PkExplode(In, &src, Out, &sink);
}

TEST(PkExplodeTest, PublishedKnownAnswer) {
  Bytes data = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
  Sink sink;
  EXPECT_EQ(Explode(data, sink), PK_EXPLODE_OK);
  EXPECT_EQ(sink.bytes, "AIAIAIAIAIAIA");

  uint8_t out[64];
  // Capacity on the way in, produced length on the way out.
  uint32_t length = sizeof out;
  ASSERT_TRUE(System_KComp::Explode(out, &length, data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "AIAIAIAIAIAIA");
}

TEST(PkExplodeTest, TestEncoderReproducesTheKnownAnswer) {
  Encoder e(4);
  e.Literal('A');
  e.Literal('I');
  e.Match(11, 2);
  e.End();
  EXPECT_EQ(e.Finish(), (Bytes{0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}));
}

// output is what the sink must hold even when the result is an error.
struct ResultCase {
  const char* name;
  Bytes data;
  int result;
  std::string output;
};

// Bytes decoded before a fault are still handed over: "xy" when the end code is missing, "a" when
// a match reaches back 2 with only one byte written.
TEST(PkExplodeTest, ResultCodes) {
  Encoder noEnd(4);
  noEnd.Literal('x');
  noEnd.Literal('y');
  Encoder earlyMatch(4);
  earlyMatch.Match(3, 1);
  earlyMatch.End();
  Encoder beyond(5);
  beyond.Literal('a');
  beyond.Match(4, 2);
  beyond.End();
  const ResultCase cases[] = {
      {"literal coding 2", {0x02, 0x04, 0x00}, PK_EXPLODE_BAD_LITERAL_CODING, ""},
      {"dictionary bits 3", {0x00, 0x03, 0x00}, PK_EXPLODE_BAD_DICTIONARY, ""},
      {"dictionary bits 7", {0x00, 0x07, 0x00}, PK_EXPLODE_BAD_DICTIONARY, ""},
      {"empty input", {}, PK_EXPLODE_INPUT_ENDED, ""},
      {"header only", {0x00, 0x06}, PK_EXPLODE_INPUT_ENDED, ""},
      {"no end code", noEnd.Finish(), PK_EXPLODE_INPUT_ENDED, "xy"},
      {"match before any output", earlyMatch.Finish(), PK_EXPLODE_BAD_DISTANCE, ""},
      {"match beyond the output", beyond.Finish(), PK_EXPLODE_BAD_DISTANCE, "a"},
  };
  for (const auto& c : cases) {
    Sink sink;
    EXPECT_EQ(Explode(c.data, sink), c.result) << c.name;
    EXPECT_EQ(sink.bytes, c.output) << c.name;
  }
}

// The match is longer than its distance, so it reads bytes it has just written. The copy must go
// byte by byte from the front; a block copy would not repeat the q.
TEST(PkExplodeTest, LengthThreeAtDistanceOneRepeatsThePreviousByte) {
  Encoder e(6);
  e.Literal('q');
  e.Match(3, 1);
  e.End();
  Sink sink;
  EXPECT_EQ(Explode(e.Finish(), sink), PK_EXPLODE_OK);
  EXPECT_EQ(sink.bytes, "qqqq");
}

// A match of length 2 stores two low distance bits instead of the six that dictionary bits 6 gives
// longer matches. Reading six would run into the end code.
TEST(PkExplodeTest, LengthTwoUsesTwoLowBits) {
  Encoder e(6);
  e.Literal('a');
  e.Literal('b');
  e.Literal('c');
  e.Match(2, 3);
  e.End();
  Sink sink;
  EXPECT_EQ(Explode(e.Finish(), sink), PK_EXPLODE_OK);
  EXPECT_EQ(sink.bytes, "abcab");
}

TEST(PkExplodeTest, ExactWindowIsOneBlockWithNoFinalHandOver) {
  Encoder e(6);
  e.Literal('z');
  int produced = 1;
  while (produced < 4096) {
    int len = std::min(518, 4096 - produced);
    // Not reached with these numbers, as the last piece is 469.
    if (len < 3) len = 3;  // keeps the arithmetic simple: 4095 = 7*518 + 469
    e.Match(len, 1);
    produced += len;
  }
  ASSERT_EQ(produced, 4096);
  e.End();
  Sink sink;
  EXPECT_EQ(Explode(e.Finish(), sink), PK_EXPLODE_OK);
  // The full window is handed over once, and the end code must not add an empty block.
  EXPECT_EQ(sink.blocks, std::vector<uint32_t>{4096});
  EXPECT_EQ(sink.bytes, std::string(4096, 'z'));
}

TEST(PkExplodeTest, MatchesReachIntoThePreviousWindow) {
  // 4096 + 10 bytes: after the first hand-over a match at distance 4096
  // copies bytes of the previous window.
  Encoder e(6);
  std::string expected;
  for (int i = 0; i < 4096; ++i) {
    // The letters repeat only every 26 positions, so a copy from a slightly wrong distance shows
    // up in the text.
    uint8_t c = static_cast<uint8_t>('a' + (i * 7) % 26);
    e.Literal(c);
    expected.push_back(static_cast<char>(c));
  }
  // At output position 4096 this distance points at byte 0, the oldest byte the window can still
  // reach.
  e.Match(10, 4096);
  expected += expected.substr(0, 10);
  e.End();
  Sink sink;
  EXPECT_EQ(Explode(e.Finish(), sink), PK_EXPLODE_OK);
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(sink.blocks, (std::vector<uint32_t>{4096, 10}));
}

TEST(PkExplodeTest, RefusedOutputReturnsOne) {
  Encoder e(4);
  e.Literal('a');
  e.End();
  Sink sink;
  sink.refuseAt = 0;
  EXPECT_EQ(Explode(e.Finish(), sink), PK_EXPLODE_OUTPUT_REFUSED);
}

// The length passed in is the limit, not the real size of out: 5 fails for 11 bytes although out
// has room for 16, and exactly 11 succeeds. It is set again before the second call because the
// function also writes to it.
TEST(PkExplodeTest, BlockLargerThanCapacityFails) {
  Encoder e(4);
  for (char c : std::string("hello world")) e.Literal(static_cast<uint8_t>(c));
  e.End();
  Bytes data = e.Finish();
  uint8_t out[16];
  uint32_t length = 5;
  EXPECT_FALSE(System_KComp::Explode(out, &length, data.data(), static_cast<uint32_t>(data.size())));
  length = 11;
  ASSERT_TRUE(System_KComp::Explode(out, &length, data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "hello world");
}

TEST(PkExplodeTest, CodedLiteralsDecode) {
  // Literal coding 1: ' ' has a 4-bit code in the literal table.
  static const uint8_t kSpaceLength = kLiteralSpace;
  BitWriter w;
  // The two header bytes: literal coding 1 and dictionary bits 4.
  w.Plain(1, 8);
  w.Plain(4, 8);
  // Canonical code of symbol 32 among the 4-bit codes: it is the only code of
  // length 4, and no code is shorter, so it is 0000.
  w.Plain(0, 1);
  w.Code(0, kSpaceLength);
  // A 1 bit announces a length. Length symbol 15 with all eight extra bits set is the end code,
  // one above the longest match of 518.
  w.Plain(1, 1);
  auto lengthCodes = CanonicalCodes(kLengthLengths, 16);
  w.Code(lengthCodes[15], 7);
  w.Plain(255, 8);
  Sink sink;
  EXPECT_EQ(Explode(w.Finish(), sink), PK_EXPLODE_OK);
  EXPECT_EQ(sink.bytes, " ");
}

// Results are ignored; the test only asks that each call returns. The generator has a fixed seed,
// so a failing round can be repeated.
TEST(PkExplodeTest, ArbitraryBytesNeverCrash) {
  uint32_t x = 12345;
  for (int round = 0; round < 2000; ++round) {
    Bytes data(2 + round % 64);
    for (auto& b : data) {
      x = x * 1103515245u + 12345u;
      // The higher bits are used because the low bits of such a generator repeat after short
      // periods.
      b = static_cast<uint8_t>(x >> 16);
    }
    // The first two bytes are forced to a valid header, coding 0 or 1 and dictionary bits 4 to 6,
    // so that the random bytes reach the decoding loop instead of failing the header checks.
    data[0] = static_cast<uint8_t>(round & 1);
    data[1] = static_cast<uint8_t>(4 + round % 3);
    uint8_t out[512];
    uint32_t length = sizeof out;
    (void)System_KComp::Explode(out, &length, data.data(), static_cast<uint32_t>(data.size()));
  }
}

}  // namespace
