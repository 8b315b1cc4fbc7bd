#pragma once
// Test-only DCL ("implode") encoder over the format's fixed code tables: plain
// literals and explicit matches, and Implode, which turns a block into a DCL
// stream (runs become matches).  Independent of the decoder's internals.

#include <cstdint>
#include <vector>

namespace kobtest::dcl {

using Bytes = std::vector<uint8_t>;

// Fixed code lengths of the format (the decoder's own tables, repeated here
// so that the encoder is independent of the decoder's internals).
inline const uint8_t kLengthLengths[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
inline const uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
inline const uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
inline const uint8_t kDistanceLengths[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};
inline const uint8_t kLiteralSpace = 4;  // code length of ' ' (symbol 32) in the literal code

// Canonical codes from lengths: increasing by length, then by symbol.
inline std::vector<uint16_t> CanonicalCodes(const uint8_t* lengths, int n) {
  std::vector<uint16_t> codes(n);
  uint16_t code = 0;
  for (int len = 1; len <= 13; ++len) {
    for (int s = 0; s < n; ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

class BitWriter {
 public:
  void Plain(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  // A code: most significant bit first, every bit inverted.
  void Code(uint16_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit(((code >> i) & 1) ^ 1);
  }
  Bytes Finish() {
    if (count_) out_.push_back(current_);
    current_ = 0;
    count_ = 0;
    return out_;
  }

 private:
  void Bit(uint32_t b) {
    current_ |= static_cast<uint8_t>(b << count_);
    if (++count_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  Bytes out_;
  uint8_t current_ = 0;
  int count_ = 0;
};

// Test-only encoder: plain literals and explicit matches.
class Encoder {
 public:
  explicit Encoder(int dictBits = 4, int literalCoding = 0) : dictBits_(dictBits) {
    w_.Plain(static_cast<uint32_t>(literalCoding), 8);
    w_.Plain(static_cast<uint32_t>(dictBits), 8);
  }
  void Literal(uint8_t c) {
    w_.Plain(0, 1);
    w_.Plain(c, 8);
  }
  void Match(int length, uint32_t distance) {
    w_.Plain(1, 1);
    static const auto lengthCodes = CanonicalCodes(kLengthLengths, 16);
    static const auto distanceCodes = CanonicalCodes(kDistanceLengths, 64);
    int sym = 15;
    while (sym > 0 && !(kLengthBase[sym] <= length && length < kLengthBase[sym] + (1 << kLengthExtra[sym]))) --sym;
    if (!(kLengthBase[sym] <= length && length < kLengthBase[sym] + (1 << kLengthExtra[sym]))) sym = 0;
    w_.Code(lengthCodes[sym], kLengthLengths[sym]);
    w_.Plain(static_cast<uint32_t>(length - kLengthBase[sym]), kLengthExtra[sym]);
    if (length == 519) return;
    int low = length == 2 ? 2 : dictBits_;
    uint32_t d = distance - 1;
    w_.Code(distanceCodes[d >> low], kDistanceLengths[d >> low]);
    w_.Plain(d & ((1u << low) - 1), low);
  }
  void End() { Match(519, 0); }
  Bytes Finish() { return w_.Finish(); }

 private:
  BitWriter w_;
  int dictBits_;
};

// Encodes a whole block: runs of a repeated byte become matches of
// distance 1, everything else literals.
inline Bytes Implode(const uint8_t* data, size_t size, int dictBits = 4) {
  Encoder e(dictBits);
  size_t i = 0;
  while (i < size) {
    size_t run = 1;
    while (i + run < size && data[i + run] == data[i] && run < 518) ++run;
    e.Literal(data[i]);
    if (run >= 3) {
      e.Match(static_cast<int>(run - 1), 1);
      i += run;
    } else {
      ++i;
    }
  }
  e.End();
  return e.Finish();
}

}  // namespace kobtest::dcl
