/*
 * Decodes a bit stream of literals and length/distance copies into bytes. PkExplode sets up one
 * State per call and Run drives it: Bits pulls input through a callback, Decode turns bits into
 * symbols, and the output gathers in a circular window. The window goes to the output callback
 * whenever it fills, and PkExplode hands out the rest at the end. Explode wraps this for plain
 * memory blocks, with BlockContext shared by its two callbacks.
 */
#include "archive/PkExplode.h"

#include <array>
#include <cstring>

namespace {

constexpr int kMaxBits = 13;
// Must be a power of two, since copies wrap with a mask, and must cover the largest distance:
// symbol 63 with 6 low bits gives 63 * 64 + 63 + 1 = 4096.
constexpr uint32_t kWindowSize = 4096;
// The last length symbol with all its extra bits set, 264 + 255, marks the end of the data, so the
// longest real copy is 518.
constexpr int kEndLength = 519;

// Code lengths of the fixed tables of the format, in symbol order.
// clang-format off
constexpr uint8_t kLiteralLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
};
// clang-format on
constexpr uint8_t kLengthLengths[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
// Length is the base plus the extra bits: symbol 10 has base 16 and 3 extra bits, so it covers 16
// to 23. Symbol 1, not symbol 0, is the shortest length, 2.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
// clang-format off
constexpr uint8_t kDistanceLengths[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};
// clang-format on

// A canonical code: how many codes each length has and the symbols sorted by
// (length, symbol).  Built at compile time.
template <size_t N>
struct Huffman {
  std::array<uint16_t, kMaxBits + 1> count{};
  std::array<uint16_t, N> symbol{};
};

template <size_t N>
constexpr Huffman<N> Build(const uint8_t (&lengths)[N]) {
  Huffman<N> h;
  for (size_t s = 0; s < N; ++s) h.count[lengths[s]]++;
  // offset[len] is where the symbols of that length start. For kLengthLengths, one code of length
  // 2 and three of length 3 give offset[3] = 1 and offset[4] = 4. Going through the symbols in
  // ascending order keeps them sorted within a length.
  std::array<uint16_t, kMaxBits + 2> offset{};
  for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + h.count[len];
  for (size_t s = 0; s < N; ++s) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  return h;
}

constexpr auto kLiteralCode = Build(kLiteralLengths);
constexpr auto kLengthCode = Build(kLengthLengths);
constexpr auto kDistanceCode = Build(kDistanceLengths);

// All decoding state of one call. The window has no initial value, so firstWindow guards against
// copying from parts not yet written.
struct State {
  PkExplodeInput input = nullptr;
  void* inputContext = nullptr;
  const uint8_t* in = nullptr;
  uint32_t left = 0;
  uint32_t bitBuffer = 0;
  int bitCount = 0;
  PkExplodeOutput output = nullptr;
  void* outputContext = nullptr;
  uint32_t next = 0;  // bytes in the window
  bool firstWindow = true;
  uint8_t window[kWindowSize];
};

// Reads need (<= 16) plain bits, least significant first; -1 when the input ends.
int Bits(State& s, int need) {
  // At most 15 bits are held when a byte is added, so the buffer never needs more than 23 of its
  // 32 bits. A need of 0 reads no input and gives 0, which length symbols without extra bits rely
  // on.
  while (s.bitCount < need) {
    if (s.left == 0) {
      s.left = s.input(s.inputContext, &s.in);
      if (s.left == 0 || s.in == nullptr) {
        s.left = 0;
        return -1;
      }
    }
    s.bitBuffer |= static_cast<uint32_t>(*s.in++) << s.bitCount;
    s.left--;
    s.bitCount += 8;
  }
  int value = static_cast<int>(s.bitBuffer & ((1u << need) - 1));
  s.bitBuffer >>= need;
  s.bitCount -= need;
  return value;
}

// One symbol of a canonical code whose bits are stored inverted, first bit
// most significant; -1 when the input ends (all three codes are complete,
// so every bit pattern decodes).
template <size_t N>
int Decode(State& s, const Huffman<N>& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    int bit = Bits(s, 1);
    if (bit < 0) return -1;
    // Codes are compared in canonical form, so each stored bit is flipped. In kLengthCode, input
    // bits 1, 1 become code 00, the only code of length 2, which is symbol 0 and a copy length of
    // 3.
    code |= bit ^ 1;
    int count = h.count[len];
    // first is the lowest code of this length and index the number of symbols with shorter codes,
    // so the difference picks the symbol within its length group.
    if (code - first < count) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;  // not reached for complete codes
}

// Hands the whole window out; false when the output refuses it.
bool FlushWindow(State& s) {
  bool ok = s.output(s.outputContext, s.window, s.next) == 0;
  // Only the position is reset. The bytes stay in the window, because later copies may reach back
  // to them.
  s.next = 0;
  s.firstWindow = false;
  return ok;
}

// The stream starts with two bytes, the literal coding (0 or 1) and the number of low distance
// bits (4 to 6). After them, a flag bit before each item tells a literal (0) from a copy (1).
int Run(State& s) {
  int literalCoding = Bits(s, 8);
  if (literalCoding < 0) return PK_EXPLODE_INPUT_ENDED;
  if (literalCoding > 1) return PK_EXPLODE_BAD_LITERAL_CODING;
  int dictBits = Bits(s, 8);
  if (dictBits < 0) return PK_EXPLODE_INPUT_ENDED;
  if (dictBits < 4 || dictBits > 6) return PK_EXPLODE_BAD_DICTIONARY;

  for (;;) {
    int flag = Bits(s, 1);
    if (flag < 0) return PK_EXPLODE_INPUT_ENDED;
    if (flag == 0) {
      int literal = literalCoding ? Decode(s, kLiteralCode) : Bits(s, 8);
      if (literal < 0) return PK_EXPLODE_INPUT_ENDED;
      s.window[s.next++] = static_cast<uint8_t>(literal);
      if (s.next == kWindowSize && !FlushWindow(s)) return PK_EXPLODE_OUTPUT_REFUSED;
      continue;
    }
    int symbol = Decode(s, kLengthCode);
    if (symbol < 0) return PK_EXPLODE_INPUT_ENDED;
    int extra = Bits(s, kLengthExtra[symbol]);
    if (extra < 0) return PK_EXPLODE_INPUT_ENDED;
    int length = kLengthBase[symbol] + extra;
    // Tested before the distance is read, because the end mark has none.
    if (length == kEndLength) return PK_EXPLODE_OK;
    int distSymbol = Decode(s, kDistanceCode);
    if (distSymbol < 0) return PK_EXPLODE_INPUT_ENDED;
    // Copies of length 2 use only 2 low bits, which limits their distance to 256. Otherwise, with
    // 6 low bits, symbol 3 and low bits 5 give 3 * 64 + 5 + 1 = 198.
    int lowBits = length == 2 ? 2 : dictBits;
    int low = Bits(s, lowBits);
    if (low < 0) return PK_EXPLODE_INPUT_ENDED;
    uint32_t distance = (static_cast<uint32_t>(distSymbol) << lowBits) + static_cast<uint32_t>(low) + 1;
    // Before the first hand-over only the bytes produced so far exist; after
    // it the whole circular window holds earlier output.
    if (s.firstWindow && distance > s.next) return PK_EXPLODE_BAD_DISTANCE;
    // Goes byte by byte because the copy may overlap its own output: distance 1 repeats the last
    // byte. The window can also fill in the middle of a copy; after that flush, next is 0 and
    // distance 1 wraps to index 4095.
    for (int i = 0; i < length; ++i) {
      s.window[s.next] = s.window[(s.next - distance) & (kWindowSize - 1)];
      s.next++;
      if (s.next == kWindowSize && !FlushWindow(s)) return PK_EXPLODE_OUTPUT_REFUSED;
    }
  }
}

struct BlockContext {
  uint8_t* destination;
  uint32_t produced;
  uint32_t capacity;
  const uint8_t* source;
  uint32_t sourceLength;
  bool handedOut;
};

// Supplies the whole source once and then reports the end with 0.
uint32_t BlockInput(void* context, const uint8_t** data) {
  auto* c = static_cast<BlockContext*>(context);
  if (c->handedOut) return 0;
  c->handedOut = true;
  *data = c->source;
  return c->sourceLength;
}

int BlockOutput(void* context, const uint8_t* bytes, uint32_t count) {
  auto* c = static_cast<BlockContext*>(context);
  // produced never exceeds capacity, so the subtraction cannot wrap. A piece that does not fit is
  // refused whole, with nothing copied.
  if (count > c->capacity - c->produced) return 1;
  memcpy(c->destination + c->produced, bytes, count);
  c->produced += count;
  return 0;
}

}  // namespace

int PkExplode(PkExplodeInput input, void* inputContext, PkExplodeOutput output, void* outputContext) {
  State s;
  s.input = input;
  s.inputContext = inputContext;
  s.output = output;
  s.outputContext = outputContext;
  int result = Run(s);
  // Bytes decoded before the input ended or a bad distance came up are still handed out, and that
  // first error stays the result. A refusal here replaces only a success.
  if (result == PK_EXPLODE_OK || result == PK_EXPLODE_INPUT_ENDED || result == PK_EXPLODE_BAD_DISTANCE) {
    if (s.next > 0 && s.output(s.outputContext, s.window, s.next) != 0 && result == PK_EXPLODE_OK)
      result = PK_EXPLODE_OUTPUT_REFUSED;
  }
  return result;
}

namespace System_KComp {

// destinationLength holds the capacity on entry and the bytes produced on success. On failure it
// is unchanged, though destination may already have been partly written.
bool Explode(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength) {
  if (!destinationLength) return false;
  // A null source counts as empty, so decoding ends for lack of input and the call returns false.
  BlockContext c{destination, 0, *destinationLength, source, source ? sourceLength : 0, false};
  if (PkExplode(BlockInput, &c, BlockOutput, &c) != PK_EXPLODE_OK) return false;
  *destinationLength = c.produced;
  return true;
}

}  // namespace System_KComp
