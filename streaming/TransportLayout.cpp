/*
 * Converts data ranges into ranges of the digest-bearing stored stream, cuts those into requests
 * per part, and checks and strips the digests from received bytes. A data range goes through
 * AlignRangeToBlocks first; its widened range and returned skip are what MakeSplitName takes.
 * CheckBlockDigests needs a buffer that begins at a block boundary, which the widening provides.
 * No state is kept between calls.
 */
#include "streaming/TransportLayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/MD5.h"
#include "core/Hex.h"
#include "core/ParallelFor.h"

namespace Kobrinth {

void HexToMD5(uint8_t digest[16], const char* text) {
  if (!text) return;
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    int hi = 0, lo = 0;
    // Once the terminator is seen, ended short-circuits the later reads, so nothing past the end
    // of a short text is touched.
    if (!ended && text[2 * i] != '\0')
      hi = Hex::DigitValue(text[2 * i]);
    else
      ended = true;
    if (!ended && text[2 * i + 1] != '\0')
      lo = Hex::DigitValue(text[2 * i + 1]);
    else
      ended = true;
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

}  // namespace Kobrinth

namespace Kobrinth::Streaming::Transport {

int64_t StoredPartSize(int64_t splitSize, int64_t blockSize) {
  return blockSize != 0 ? splitSize + (splitSize / blockSize) * kDigestChars : splitSize;
}

// The range grows to whole blocks because a digest can only be checked over its full block. With
// blockSize 100, fileSize 250 and data [120, 210], skip is 20, alignedEnd is 299 cut to 249, and
// the stored range becomes [132, 345]: one digest lies before it and three up to its end.
int64_t AlignRangeToBlocks(int64_t& first, int64_t& last, int64_t blockSize, int64_t fileSize) {
  if (blockSize <= 0) return 0;
  const int64_t offset = first;
  const int64_t skip = offset % blockSize;
  int64_t alignedEnd = ((last + blockSize) / blockSize) * blockSize - 1;
  if (alignedEnd > fileSize - 1) alignedEnd = fileSize - 1;
  first = offset - skip + kDigestChars * (offset / blockSize);
  last = alignedEnd + kDigestChars * ((last + blockSize) / blockSize);
  return skip;
}

void MakeSplitName(const std::string& relativePath, int64_t storedFirst, int64_t storedLast, int64_t skip,
                   int64_t splitSize, int64_t blockSize, int64_t count, std::vector<TransportPart>& parts) {
  const int64_t stored = StoredPartSize(splitSize, blockSize);
  if (stored <= 0 || blockSize <= 0 || storedFirst < 0 || storedLast < storedFirst) return;
  const int64_t firstPart = storedFirst / stored;
  const int64_t lastPart = (storedLast - 1) / stored;
  // Part numbers are printed with "%d".
  if (firstPart > lastPart || lastPart > INT32_MAX) return;
  for (int64_t p = firstPart; p <= lastPart; ++p) {
    TransportPart part;
    part.name = relativePath + "." + std::to_string(p);
    part.first = p == firstPart ? storedFirst % stored : 0;
    part.last = p == lastPart ? storedLast % stored : stored - 1;
    int64_t length = part.last + 1 - part.first;
    // Rounds up so that a short final record counts too. For stored bytes 132 to 345 with
    // blockSize 100, length is 214 and records is 2, which leaves 150 data bytes, or 130 after a
    // skip of 20.
    int64_t records = (length + blockSize + kDigestChars - 1) / (blockSize + kDigestChars);
    int64_t data = length - kDigestChars * records;
    if (p == firstPart) data -= skip;
    part.dataBytes = static_cast<int32_t>(data < 0 ? 0 : (data > INT32_MAX ? INT32_MAX : data));
    parts.push_back(std::move(part));
  }
  (void)count;
}

bool CheckBlockDigests(std::string& buffer, int64_t blockSize) {
  if (buffer.empty() || blockSize <= 0) return false;
  char* base = buffer.data();
  const int64_t total = static_cast<int64_t>(buffer.size());
  const int64_t record = blockSize + kDigestChars;
  const int64_t records = (total + record - 1) / record;
  // A record needs at least one data byte before its digest.
  if (total - (records - 1) * record <= kDigestChars) return false;
  // With blockSize 100 and 214 bytes in total, record 1 starts at 132 and holds 214 - 132 - 32 =
  // 50 data bytes.
  auto blockOf = [&](int64_t i) { return i + 1 < records ? blockSize : total - i * record - kDigestChars; };
  auto matches = [&](int64_t i) {
    const int64_t at = i * record, block = blockOf(i);
    uint8_t actual[16];
    Kobrinth::MD5::Digest(actual, base + at, static_cast<size_t>(block));
    char hex[33];
    memcpy(hex, base + at + block, 32);
    hex[32] = '\0';
    uint8_t expected[16] = {};
    Kobrinth::HexToMD5(expected, hex);
    return memcmp(actual, expected, 16) == 0;
  };
  // The digests of a large reply are taken several at once (pieces of about
  // 256 KiB); each piece only reads its own records.
  const int64_t perPiece = std::max<int64_t>(1, (256 << 10) / record);
  const int64_t pieces = (records + perPiece - 1) / perPiece;
  std::atomic<bool> good{true};
  auto check = [&](size_t piece) {
    const int64_t first = static_cast<int64_t>(piece) * perPiece, last = std::min(records, first + perPiece);
    for (int64_t i = first; i < last && good.load(std::memory_order_relaxed); ++i)
      if (!matches(i)) good.store(false);
  };
  Kobrinth::Jobs::ParallelFor(static_cast<size_t>(pieces), check);
  if (!good.load()) return false;
  // Every record checked: the data moves together, digests dropped.
  int64_t written = 0;
  // Goes front to back: written never exceeds at, so a move cannot overwrite a record still to be
  // moved. Source and target may overlap, hence memmove. Since moving waits for the full check, a
  // mismatch leaves the buffer unchanged.
  for (int64_t i = 0; i < records; ++i) {
    const int64_t at = i * record, block = blockOf(i);
    if (written != at) memmove(base + written, base + at, static_cast<size_t>(block));
    written += block;
  }
  return true;
}

}  // namespace Kobrinth::Streaming::Transport
