// The patch transforms: COPY, BSDIFF40 and run-length packed BSDIFF40.
#include <cstring>

#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/LittleEndian.h"
#include "archive/Patch.h"
#include "core/String.h"

namespace Kobrinth::Patch {
namespace {

using Kobrinth::Vexpak::Get32;

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0-30 the magnitude.
int64_t SignMagnitude(const uint8_t* p) {
  // For example, 0x80000005 gives -5, and 0x80000000 gives 0. The 64-bit result leaves room for
  // the position sums in ApplyBsdiff.
  const uint32_t word = Get32(p);
  const int64_t magnitude = word & 0x7FFFFFFFu;
  return (word & 0x80000000u) ? -magnitude : magnitude;
}

}  // namespace

// Rebuilds the target from three blocks that follow the 32-byte header: control, diff and extra,
// read here as plain bytes. Each control triple (x, y, z) adds x diff bytes to source bytes,
// copies y extra bytes, then moves the source position by z. Target must not overlap the patch or
// the source, and it may be partly written when the result is false.
bool ApplyBsdiff(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetLength,
                 const uint8_t* source, uint32_t sourceLength) {
  if (!patch || patchLength < kBsdiffHeaderSize || std::memcmp(patch, "BSDIFF40", 8) != 0) return false;
  // The header's three numbers sit 8 bytes apart, but only the low 32 bits of each are read.
  const int64_t c = SignMagnitude(patch + 8);
  const int64_t d = SignMagnitude(patch + 16);
  const int64_t n = SignMagnitude(patch + 24);
  if (c < 0 || d < 0 || n != int64_t(targetLength)) return false;
  if (kBsdiffHeaderSize + c + d > int64_t(patchLength)) return false;
  if (n > 0 && !target) return false;

  const uint64_t controlEnd = kBsdiffHeaderSize + uint64_t(c);
  const uint64_t diffEnd = controlEnd + uint64_t(d);
  uint64_t control = kBsdiffHeaderSize;
  uint64_t diff = controlEnd;
  uint64_t extra = diffEnd;
  int64_t newPos = 0;
  int64_t oldPos = 0;
  while (newPos < n) {
    // Even a triple with x and y both 0 uses up 12 control bytes, so the loop ends.
    if (control + 12 > controlEnd) return false;
    const int64_t x = SignMagnitude(patch + control);
    const int64_t y = SignMagnitude(patch + control + 4);
    const int64_t z = SignMagnitude(patch + control + 8);
    control += 12;

    if (x < 0 || newPos + x > n) return false;
    // diff never passes diffEnd, so the subtraction cannot wrap; extra and patchLength relate in
    // the same way below.
    if (uint64_t(x) > diffEnd - diff) return false;
    if (x) std::memcpy(target + newPos, patch + diff, size_t(x));
    diff += uint64_t(x);
    // Only the part of [oldPos, oldPos + x) that lies inside the source adds.
    const int64_t from = oldPos < 0 ? 0 : oldPos;
    // With oldPos -3, x 10 and a 5-byte source, i runs from 0 to 4 and changes only bytes 3 to 7
    // of this stretch; the others keep the plain diff bytes. Sums wrap modulo 256.
    const int64_t to = oldPos + x < int64_t(sourceLength) ? oldPos + x : int64_t(sourceLength);
    for (int64_t i = from; i < to; ++i) target[newPos + (i - oldPos)] += source[i];
    newPos += x;
    oldPos += x;

    if (y < 0 || newPos + y > n) return false;
    if (uint64_t(y) > patchLength - extra) return false;
    if (y) std::memcpy(target + newPos, patch + extra, size_t(y));
    extra += uint64_t(y);
    newPos += y;
    // z may be negative, and the source position may leave the source, because the clamping above
    // deals with that.
    oldPos += z;
  }
  // A full target is not enough: all three blocks must be used up exactly, so leftover bytes make
  // the patch fail.
  return control == controlEnd && diff == diffEnd && extra == patchLength;
}

uint8_t* RleUnpack(const uint8_t* bytes, uint32_t& length, uint32_t offset) {
  const uint32_t inputLength = length;
  if (!bytes || inputLength < 4) return nullptr;
  const uint32_t word = Get32(bytes);
  if (word < offset) return nullptr;
  const uint64_t unpacked = word - offset;
  // No run yields more than 128 bytes per input byte: a larger length is
  // not a packing of these bytes, and would only make us allocate for it.
  if (unpacked > uint64_t(inputLength - 4) * 128) return nullptr;
  // Zero-filled, so output that the runs stop short of is never garbage.
  auto* out = static_cast<uint8_t*>(AllocBuffer(size_t(unpacked), 0x1));
  if (!out) return nullptr;
  uint64_t written = 0;
  uint64_t read = 4;
  if (inputLength >= 5) {
    while (read < inputLength) {
      const uint8_t b = bytes[read++];
      // The low seven bits hold the count less one, and the top bit selects literals: 0x83 copies
      // the next 4 bytes, 0x03 stands for 4 zeros.
      uint64_t count = uint64_t(b & 0x7F) + 1;
      const uint64_t space = unpacked - written;
      // Runs are cut to the room left in the output, and literals also to the input left. The
      // control byte is consumed even when the count drops to 0, so the loop still advances.
      if (count > space) count = space;
      if (b & 0x80) {
        const uint64_t left = inputLength - read;
        if (count > left) count = left;
        if (count) std::memcpy(out + written, bytes + read, size_t(count));
        read += count;
      }
      // Zero runs need no writing: the buffer starts zeroed.
      written += count;
    }
  }
  // The caller's length changes only on success; until then it still holds the input length.
  length = static_cast<uint32_t>(unpacked);
  return out;
}

bool ApplyTransform(const uint8_t* chunk, uint32_t chunkLength, uint8_t* target, uint32_t targetLength,
                    const uint8_t* source, uint32_t sourceLength) {
  if (!chunk || chunkLength < 12) return false;
  const uint32_t size = Get32(chunk + 4);
  if (size < 12 || size > chunkLength) return false;
  const uint32_t tag = Get32(chunk + 8);
  const uint8_t* payload = chunk + 12;
  // The payload length comes from the chunk's own size word, so bytes after the chunk are ignored.
  const uint32_t payloadLength = size - 12;
  switch (tag) {
    case kTagCOUP: return false;
    case kTagBSD0: {
      uint32_t unpackedLength = payloadLength;
      // The length word counts only the unpacked bytes here, so the offset is 0, unlike in
      // LegacyPatch::Apply.
      uint8_t* unpacked = RleUnpack(payload, unpackedLength, 0);
      if (!unpacked) return false;
      const bool ok = ApplyBsdiff(unpacked, unpackedLength, target, targetLength, source, sourceLength);
      FreeBuffer(unpacked);
      return ok;
    }
    case kTagBSDP: return ApplyBsdiff(payload, payloadLength, target, targetLength, source, sourceLength);
    case kTagCOPY:
      // COPY takes the target from the source, not from the payload, so the lengths must match; a
      // mismatch goes on to the error report below.
      if (targetLength == sourceLength) {
        if (targetLength) std::memmove(target, source, targetLength);
        return true;
      }
      break;
    default: break;
  }
  // Reached for an unknown tag or a COPY of unequal lengths. Failures in the other cases return
  // without a report.
  char text[1024];
  Kobrinth::String::Format(text, "%s - apply patch error %u %u %u %u", "ApplyTransform", tag, payloadLength,
                           targetLength, sourceLength);
  Kobrinth::Vexpak::Core::ReportError(KFILE_ERROR_FILE_INVALID, text, Kobrinth::Vexpak::Core::kSeverityArchive);
  return false;
}

}  // namespace Kobrinth::Patch
