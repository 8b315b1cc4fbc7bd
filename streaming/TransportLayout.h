#pragma once
// The stored layout of a file on the download servers and its arithmetic.
//
// A file with a transport item of md5 block size B and split size S is cut
// into parts of S data bytes, stored as the resources "%s.%d" (relative path,
// part number).  Inside a part every block of B data bytes (the file's last
// block may be shorter) is followed by the 32 hexadecimal characters of its
// MD5 digest.  A part thus stores S' = S + (S div B) * 32 bytes, and data
// byte o lies at byte o + 32 * (o div B) of the digest-bearing stream that
// continues from part to part.
//
// Pure functions: nothing blocks, nothing is reported.

#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth {

// Reads 32 hexadecimal characters (either case; any other character counts
// as 0), two per byte, high digit first.  A null text leaves the digest as it
// was; a text shorter than 32 characters reads as if padded with zeros.
void HexToMD5(uint8_t digest[16], const char* text);

}  // namespace Kobrinth

namespace Kobrinth::Streaming::Transport {

inline constexpr int64_t kDigestChars = 32;

// One stored range to request.
struct TransportPart {
  std::string name;       // relative path "." part number
  int64_t first = 0;      // first stored byte within the part
  int64_t last = 0;       // last stored byte within the part (inclusive)
  int32_t dataBytes = 0;  // data bytes the part contributes
};

// Stored bytes of a whole part: S + (S div B) * 32 (S when B is 0).
int64_t StoredPartSize(int64_t splitSize, int64_t blockSize);

// Turns the data range [first, last] of a file of `fileSize` bytes into its
// stored first and last byte; returns the offset of `first` into its block.
int64_t AlignRangeToBlocks(int64_t& first, int64_t& last, int64_t blockSize, int64_t fileSize);

// Appends the parts of the stored range [storedFirst, storedLast].
void MakeSplitName(const std::string& relativePath, int64_t storedFirst, int64_t storedLast, int64_t skip,
                   int64_t splitSize, int64_t blockSize, int64_t count, std::vector<TransportPart>& parts);

// Checks every block of a stored range against the digest that follows it
// and moves the blocks together at the start of the buffer.  The buffer's
// length is not changed.  An empty buffer, a block size below 1 or a last
// record too short to hold a digest fail.  The digests of a large range
// are checked on several processors at once.
bool CheckBlockDigests(std::string& buffer, int64_t blockSize);

}  // namespace Kobrinth::Streaming::Transport
