/*
 * Packs blocks with the best of several codecs and unpacks them again by the type byte in front.
 * Compress runs each requested step on the same source, keeps the shortest result and falls back
 * to a plain copy; Decompress recognises that copy by its length, which equals the expected size.
 * The zlib and LZMA stages take working memory from a per-thread arena that is rewound at the
 * start of each run, with malloc as the fallback. The LZMA functions at the end wrap raw LZMA data
 * in a 14-byte header and route liblzma's allocations through caller-supplied functions.
 */
#include "archive/Compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/PkExplode.h"

namespace System_KComp {

// ---------------------------------------------------------------- scratch arena

constexpr size_t kArenaSize = 300000;

// A bump allocator: next moves forward through block and single pieces are not given back. The
// alignment of block, together with sizes rounded to 16, keeps each piece 16-byte aligned.
struct ScratchArena {
  alignas(16) uint8_t block[kArenaSize];
  uint8_t* next;
};

namespace {

struct ArenaHolder {
  std::unique_ptr<ScratchArena> arena;
};
// One arena per thread, so codecs run without a lock; the holder frees it when the thread ends.
thread_local ArenaHolder t_arena;

}  // namespace

// Created on first use. Null when the heap is exhausted, which the helpers below accept:
// ArenaAllocate then uses malloc, and ArenaRelease frees what it is given.
ScratchArena* GetScratchArena() {
  if (!t_arena.arena) {
    t_arena.arena.reset(new (std::nothrow) ScratchArena);
    if (t_arena.arena) t_arena.arena->next = t_arena.arena->block;
  }
  return t_arena.arena.get();
}

// Pointers into the arena become invalid; the next GetScratchArena builds a new one.
void ReleaseScratchArena() { t_arena.arena.reset(); }

// Makes the whole block available again, so it belongs before a codec run, never while a stream
// still holds arena memory. Pieces that came from malloc are unaffected and still need
// ArenaRelease.
void ResetScratchArena(ScratchArena* arena) {
  if (arena) arena->next = arena->block;
}

bool ArenaContains(const ScratchArena* arena, const void* pointer) {
  if (!arena || !pointer) return false;
  auto p = reinterpret_cast<uintptr_t>(pointer);
  auto base = reinterpret_cast<uintptr_t>(arena->block);
  return p >= base && p < base + kArenaSize;
}

// Takes items * size bytes from the arena, or from malloc when they do not fit; 3 items of 10
// bytes take 32. Null on overflow or when malloc fails. The memory is not cleared.
void* ArenaAllocate(ScratchArena* arena, size_t items, size_t size) {
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  size_t request = items * size;
  // Rounded to 16 bytes (not 4) so that 64-bit codec structures stay aligned.
  if (request > SIZE_MAX - 15) return nullptr;
  request = (request + 15) & ~size_t{15};
  if (arena) {
    size_t left = static_cast<size_t>(arena->block + kArenaSize - arena->next);
    // Strictly less, so next stays inside the block and even a zero-size piece is recognised by
    // ArenaContains, which keeps it from reaching free.
    if (request < left) {
      void* p = arena->next;
      arena->next += request;
      return p;
    }
  }
  // At least one byte, so a zero-size request is not mistaken for a failed one.
  return malloc(request ? request : 1);
}

// Arena pieces are left alone until the next reset; other pointers are taken to come from malloc.
void ArenaRelease(ScratchArena* arena, void* pointer) {
  if (!pointer || ArenaContains(arena, pointer)) return;
  free(pointer);
}

namespace {

// ---------------------------------------------------------------- codec helpers

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  return ArenaAllocate(static_cast<ScratchArena*>(opaque), items, size);
}
void ZFree(voidpf opaque, voidpf pointer) { ArenaRelease(static_cast<ScratchArena*>(opaque), pointer); }

// The smallest window from 2^8 to 2^15 that covers the input: 4096 bytes give 12, 4097 give 13,
// and 32768 or more give 15. Small blocks thus need less working memory, and inflateInit, which
// allows for 15, still decodes them.
int ZlibWindowBits(uint32_t n) {
  int bits = 8;
  while (bits < 15 && n > (1u << bits)) ++bits;
  return bits;
}

using Compressor = bool (*)(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t parameter);
using Decompressor = bool (*)(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);

bool ZlibCompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t parameter) {
  ScratchArena* arena = GetScratchArena();
  ResetScratchArena(arena);
  int level = parameter == 1 ? 9 : parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
  z_stream z{};
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  z.opaque = arena;
  if (deflateInit2(&z, level, Z_DEFLATED, ZlibWindowBits(inLength), 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = inLength;
  z.next_out = out;
  z.avail_out = *outLength;
  // One call has to finish the stream. If the output space runs out, the result is not
  // Z_STREAM_END and the stage fails, leaving *outLength as it was.
  int rc = deflate(&z, Z_FINISH);
  uLong produced = z.total_out;
  // deflateEnd stands first so that it runs even after a failed deflate; otherwise memory taken
  // from malloc would be lost.
  bool ok = deflateEnd(&z) == Z_OK && rc == Z_STREAM_END;
  if (!ok) return false;
  *outLength = static_cast<uint32_t>(produced);
  return true;
}

bool ZlibDecompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  ScratchArena* arena = GetScratchArena();
  ResetScratchArena(arena);
  z_stream z{};
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  z.opaque = arena;
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = inLength;
  z.next_out = out;
  z.avail_out = *outLength;
  // Input that ends early or expands beyond the output space fails here, since neither reaches
  // Z_STREAM_END.
  int rc = inflate(&z, Z_FINISH);
  uLong produced = z.total_out;
  bool ok = inflateEnd(&z) == Z_OK && rc == Z_STREAM_END;
  if (!ok) return false;
  *outLength = static_cast<uint32_t>(produced);
  return true;
}

// Unlike the zlib and LZMA stages this one does not use the arena; the bzip2 library allocates for
// itself. The block size is the largest, 9, and the step parameter is ignored.
bool Bzip2Compress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t) {
  unsigned int length = *outLength;
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &length,
                                    const_cast<char*>(reinterpret_cast<const char*>(in)), inLength, 9, 0, 0);
  if (rc != BZ_OK) {
    *outLength = inLength;
    return false;
  }
  *outLength = length;
  return true;
}

bool Bzip2Decompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  unsigned int length = *outLength;
  int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &length,
                                      const_cast<char*>(reinterpret_cast<const char*>(in)), inLength, 0, 0);
  if (rc != BZ_OK) return false;
  *outLength = length;
  return true;
}

// The hook signature has no context argument, so the arena is looked up by thread; memory must
// therefore be released on the thread that allocated it.
void* ArenaLzmaAllocate(size_t size) { return ArenaAllocate(GetScratchArena(), 1, size); }
void ArenaLzmaRelease(void* pointer) { ArenaRelease(GetScratchArena(), pointer); }
void* OverlapSafeCopy(void* destination, const void* source, size_t size) {
  auto d = reinterpret_cast<uintptr_t>(destination), s = reinterpret_cast<uintptr_t>(source);
  // Half-open ranges overlap when each starts before the other ends; memcpy is undefined for
  // those, hence memmove.
  if (d < s + size && s < d + size) return memmove(destination, source, size);
  return memcpy(destination, source, size);
}

bool LzmaCompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t) {
  ResetScratchArena(GetScratchArena());
  uint64_t produced = 0;
  int rc =
      LzmaMemEncode(in, inLength, out, *outLength, &produced, ArenaLzmaAllocate, ArenaLzmaRelease, OverlapSafeCopy);
  if (rc != 0) {
    *outLength = inLength;
    return false;
  }
  *outLength = static_cast<uint32_t>(produced);
  return true;
}

bool LzmaDecompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  ResetScratchArena(GetScratchArena());
  uint64_t produced = 0;
  if (!LzmaMemDecode(in, inLength, out, *outLength, &produced, ArenaLzmaAllocate, ArenaLzmaRelease)) return false;
  *outLength = static_cast<uint32_t>(produced);
  return true;
}

bool ExplodeStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  return Explode(out, outLength, in, inLength);
}

bool SparseStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t parameter) {
  return SparseCompress(out, outLength, in, inLength, parameter);
}

// The codec table: the five single methods.
struct Codec {
  uint8_t type;
  Compressor compress;  // null: no compressor (DCL)
  Decompressor decompress;
};
// Looked up by type, so the order does not matter. The two combined types are absent and are put
// together in Compress and Decompress.
constexpr Codec kCodecs[] = {
    {KCOMP_TYPE_ZLIB, ZlibCompress, ZlibDecompress},    {KCOMP_TYPE_PKWARE, nullptr, ExplodeStage},
    {KCOMP_TYPE_BZIP2, Bzip2Compress, Bzip2Decompress}, {KCOMP_TYPE_LZMA, LzmaCompress, LzmaDecompress},
    {KCOMP_TYPE_SPARSE, SparseStage, SparseDecompress},
};

// Null for the combined types as well as for unknown ones; Compress relies on this when it decides
// whether to set aside a sparse region.
const Codec* FindCodec(uint8_t type) {
  for (const auto& c : kCodecs)
    if (c.type == type) return &c;
  return nullptr;
}

bool IsCombination(uint8_t type) { return type == KCOMP_TYPE_SPARSE_ZLIB || type == KCOMP_TYPE_SPARSE_BZIP2; }
bool IsKnown(uint8_t type) { return IsCombination(type) || FindCodec(type) != nullptr; }

// Ranges that merely touch do not overlap: 10 bytes at 100 and a block at 110 are separate.
bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bLength && y < x + aLength;
}

// Scratch space: inline up to 16384 bytes, else one heap block.
class Scratch {
 public:
  // Meant to be called once, before Data. Nothing is carried over from the inline buffer to the
  // heap block, and false means the heap is exhausted.
  bool Reserve(size_t n) {
    if (n <= sizeof inline_) return true;
    heap_.reset(new (std::nothrow) uint8_t[n]);
    return heap_ != nullptr;
  }
  uint8_t* Data() { return heap_ ? heap_.get() : inline_; }

 private:
  std::unique_ptr<uint8_t[]> heap_;
  alignas(16) uint8_t inline_[16384];
};

// Runs one stage with capacity inLength - 1; succeeds only when the reported
// length is below that capacity.
bool RunStage(Compressor c, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t p) {
  // Below 2 bytes the capacity would be 0 or wrap around.
  if (!c || inLength < 2) return false;
  // Leaves room for the type byte and still ensures a gain: for 100 bytes the capacity is 99, an
  // accepted result has at most 98, and with its type byte 99. Decompress depends on this, because
  // a block as long as the original counts as stored.
  uint32_t capacity = inLength - 1;
  uint32_t length = capacity;
  if (!c(out, &length, in, inLength, p) || length >= capacity) return false;
  *outLength = length;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- sparse coding

bool SparseCompress(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength, uint8_t) {
  const uint32_t capacity = *outputLength;
  if (capacity < 5) return false;
  uint32_t w = 0;
  // Appends n bytes; fails when the output would reach the capacity.
  auto emit = [&](const uint8_t* bytes, uint32_t n) {
    // Reaching the capacity already fails, so the output is at least one byte shorter; summing in
    // 64 bits avoids wrap-around.
    if (static_cast<uint64_t>(w) + n >= capacity) return false;
    memcpy(output + w, bytes, n);
    w += n;
    return true;
  };
  auto control = [&](uint8_t c) { return emit(&c, 1); };
  const uint8_t header[4] = {uint8_t(inputLength >> 24), uint8_t(inputLength >> 16), uint8_t(inputLength >> 8),
                             uint8_t(inputLength)};
  if (!emit(header, 4)) return false;
  const uint32_t n = inputLength;
  uint32_t r = 0;
  while (n - r > 3) {
    // Scans one literal stretch and the zeros after it. One or two zeros between other bytes stay
    // in the literal, as a zero run needs at least 3; literalEnd is just past the last non-zero
    // byte, and z counts the zeros behind it.
    uint32_t z = 0, literalEnd = r, p = r;
    for (; p < n; ++p) {
      if (input[p] == 0) {
        ++z;
      } else {
        if (z >= 3) break;
        z = 0;
        literalEnd = p + 1;
      }
    }
    uint32_t k = literalEnd - r;
    const uint8_t* lit = input + r;
    if (k != 0) {
      // Long literals go out in pieces of 128, and a remainder of exactly 129 as 1 plus 128. For
      // 300 bytes that is 128, 128 and 44, the last with control byte 0xAB.
      while (k > 129) {
        if (!control(0xFF) || !emit(lit, 128)) return false;
        lit += 128;
        k -= 128;
      }
      if (k == 129) {
        if (!control(0x80) || !emit(lit, 1)) return false;
        lit += 1;
        k = 128;
      }
      if (!control(static_cast<uint8_t>(0x80 + k - 1)) || !emit(lit, k)) return false;
    }
    r = literalEnd;
    // Taking 130 from 131 or 132 zeros would leave 1 or 2, too few for a run, so from 131 to 133 a
    // run of 3 goes first. 132 zeros become 00 and 7E (3 + 129); 264 become 7F, 7F and 01 (130 +
    // 130 + 4).
    while (z > 133) {
      if (!control(0x7F)) return false;
      z -= 130;
      r += 130;
    }
    if (z >= 131) {
      if (!control(0x00)) return false;
      z -= 3;
      r += 3;
    }
    if (z >= 3) {
      if (!control(static_cast<uint8_t>(z - 3))) return false;
      r += z;
    }
  }
  // One to three bytes may be left. All zero, they are written as a run of 130, which the decoder
  // shortens to the bytes still missing.
  if (r < n) {
    bool allZero = true;
    for (uint32_t i = r; i < n; ++i) allZero = allZero && input[i] == 0;
    if (allZero) {
      if (!control(0x7F)) return false;
    } else {
      // The decoder cuts this run to the declared length.
      if (!control(0xFF) || !emit(input + r, n - r)) return false;
    }
  }
  *outputLength = w;
  return true;
}

bool SparseDecompress(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
  if (inputLength < 5) return false;
  uint32_t declared = (uint32_t(input[0]) << 24) | (uint32_t(input[1]) << 16) | (uint32_t(input[2]) << 8) | input[3];
  // Checked before anything is written; as later runs are limited to what is missing from the
  // declared length, output stays within the buffer.
  if (declared > *outputLength) return false;
  uint32_t produced = 0, pos = 4;
  while (pos < inputLength) {
    uint8_t c = input[pos++];
    uint32_t missing = declared - produced;
    if (c < 0x80) {
      uint32_t run = std::min<uint32_t>(c + 3u, missing);
      memset(output + produced, 0, run);
      produced += run;
    } else {
      // Limited first to the input that remains, then to the output still missing. For the final
      // FF 43 of a stream, 128 announced bytes become 1. Literals beyond the declared length are
      // passed over without being copied.
      uint32_t run = std::min<uint32_t>(c - 0x80u + 1u, inputLength - pos);
      uint32_t copy = std::min(run, missing);
      memmove(output + produced, input + pos, copy);
      produced += copy;
      pos += run;
    }
  }
  // A stream that ends early leaves zeros, never stale bytes.
  if (produced < declared) memset(output + produced, 0, declared - produced);
  *outputLength = declared;
  return true;
}

// ---------------------------------------------------------------- compress

bool Compress(uint8_t* destination, uint32_t* destinationLength, uint8_t* flag, const uint8_t* source,
              uint32_t sourceLength, uint32_t stepCount, const Step* steps) {
  *flag = 0;
  const uint32_t n = sourceLength;
  // The result may be as long as the source: a smaller destination would be
  // overrun by the stored fallback.
  if (*destinationLength < n) {
    Kobrinth::Vexpak::Report(KFILE_ERROR_INVALID_PARAMETER, Kobrinth::Vexpak::Core::kSeverityArchive,
                             "%s - size error %u %u %u", "Compress", *destinationLength, n, stepCount);
    return false;
  }
  if (stepCount == 0 || n == 0) {
    if (n && destination != source) memmove(destination, source, n);
    *destinationLength = n;
    *flag = 1;
    return true;
  }
  const bool overlap = Overlaps(destination, n, source, n);
  bool combination = false;
  for (uint32_t i = 0; i < stepCount; ++i)
    if (!FindCodec(steps[i].type)) combination = true;  // combinations and unknown types
  // Room for the sparse intermediate, for a second candidate beside the current best, and for a
  // substitute when the destination overlaps the source. If all three apply, 4096 bytes need 12288
  // and fit inline, while 8192 need 24576 from the heap.
  size_t regions = (combination ? 1 : 0) + (stepCount > 1 ? 1 : 0) + (overlap ? 1 : 0);

  Scratch scratch;
  if (!scratch.Reserve(regions * n)) {
    // Without working memory the block is stored, which always decodes.
    if (destination != source) memmove(destination, source, n);
    *destinationLength = n;
    *flag = 1;
    return true;
  }
  uint8_t* region = scratch.Data();
  uint8_t* sparseRegion = nullptr;
  if (combination) {
    sparseRegion = region;
    region += n;
  }
  // Targets in order of preference; the destination only when it does not
  // overlap the source.
  uint8_t* targets[3];
  size_t targetCount = 0;
  if (!overlap) targets[targetCount++] = destination;
  for (size_t i = 0; i < regions - (combination ? 1 : 0); ++i) targets[targetCount++] = region + i * n;

  const uint8_t* best = source;
  uint32_t bestLength = n;
  uint8_t bestType = 0;

  for (uint32_t i = 0; i < stepCount; ++i) {
    const uint8_t type = steps[i].type, parameter = steps[i].parameter;
    if (!IsKnown(type)) {
      Kobrinth::Vexpak::Report(type, Kobrinth::Vexpak::Core::kSeverityArchive,
                               "System_KComp::Compress - Unrecognized Compression Type");
      return false;
    }
    uint8_t* target = nullptr;
    // Never the buffer that holds the current best, or a worse attempt would overwrite it. Two
    // targets are enough, since each step reads the source and not an earlier result.
    for (size_t t = 0; t < targetCount && !target; ++t)
      if (targets[t] != best) target = targets[t];
    if (!target) continue;
    uint32_t m = 0;
    bool ok;
    if (IsCombination(type)) {
      uint32_t sparseLength = 0;
      Compressor second = type == KCOMP_TYPE_SPARSE_ZLIB ? ZlibCompress : Bzip2Compress;
      // The sparse result goes to its own region and is then packed by the second codec. If sparse
      // coding gains nothing, the combination is given up.
      ok = RunStage(SparseStage, sparseRegion, &sparseLength, source, n, parameter) &&
           RunStage(second, target + 1, &m, sparseRegion, sparseLength, parameter);
    } else {
      ok = RunStage(FindCodec(type)->compress, target + 1, &m, source, n, parameter);
    }
    // m excludes the type byte and bestLength includes it, so on equal totals the later step wins:
    // with a best of 501, an m of 500 also gives 501 and replaces it.
    if (ok && m < bestLength) {
      target[0] = type;
      best = target;
      bestLength = m + 1;
      bestType = type;
    }
  }
  // best may still be the source itself, which stores the block unchanged; memmove handles the
  // overlap.
  if (best != destination) memmove(destination, best, bestLength);
  *destinationLength = bestLength;
  *flag = (bestType == KCOMP_TYPE_ZLIB || bestType == KCOMP_TYPE_BZIP2 || bestType == KCOMP_TYPE_LZMA) ? 0 : 1;
  return true;
}

// ---------------------------------------------------------------- decompress

bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength) {
  const uint32_t expected = *destinationLength;
  const uint32_t n = sourceLength;
  // *destinationLength must hold the exact original size on entry, because it separates stored
  // from compressed data. For a 4096-byte block, 4096 source bytes are copied as they are, with no
  // type byte; 1200 start with one; 5000 are an error.
  if (n == 0 || n > expected) {
    Kobrinth::Vexpak::Report(KFILE_ERROR_INVALID_PARAMETER, Kobrinth::Vexpak::Core::kSeverityArchive,
                             "%s - size error %u %u %u", "Decompress", expected, n, n ? unsigned(source[0]) : 0u);
    return false;
  }
  if (n == expected) {
    if (destination != source) memmove(destination, source, n);
    return true;
  }
  const uint8_t type = source[0];
  Decompressor first = nullptr, second = nullptr;
  // Reverses the order of Compress: the outer codec is undone first, then the sparse coding.
  if (type == KCOMP_TYPE_SPARSE_ZLIB) {
    first = ZlibDecompress;
    second = SparseDecompress;
  } else if (type == KCOMP_TYPE_SPARSE_BZIP2) {
    first = Bzip2Decompress;
    second = SparseDecompress;
  } else if (const Codec* c = FindCodec(type)) {
    first = c->decompress;
  } else {
    Kobrinth::Vexpak::Report(type, Kobrinth::Vexpak::Core::kSeverityArchive,
                             "System_KComp::Decompress - Unrecognized Compression Type");
    return false;
  }
  const bool overlap = Overlaps(destination, expected, source, n);
  Scratch scratch;
  // Serves either as the intermediate of a combination or as the output of a single codec on
  // overlapping buffers. In both cases the source has been fully used before the destination is
  // written, so one region suffices.
  if ((second || overlap) && !scratch.Reserve(expected)) return false;
  uint32_t length = expected;
  if (second) {
    if (!first(scratch.Data(), &length, source + 1, n - 1)) return false;
    uint32_t finalLength = expected;
    if (!second(destination, &finalLength, scratch.Data(), length)) return false;
    *destinationLength = finalLength;
    return true;
  }
  uint8_t* out = overlap ? scratch.Data() : destination;
  if (!first(out, &length, source + 1, n - 1)) return false;
  if (out != destination) memcpy(destination, out, length);
  *destinationLength = length;
  return true;
}

}  // namespace System_KComp

// ---------------------------------------------------------------- LZMA frame

namespace {

// Byte 0 is zero, bytes 1 to 5 are the LZMA properties, and bytes 6 to 13 the uncompressed length,
// lowest byte first; the compressed data follows.
constexpr uint32_t kLzmaFrameHeader = 14;

// Shared by the whole process and used for encoding. The first call of LzmaMemEncode fills the
// slots, and functions passed by later calls are ignored; LzmaMemDecode uses its own arguments.
struct LzmaHooks {
  std::atomic<LzmaAllocate> allocate{nullptr};
  std::atomic<LzmaRelease> release{nullptr};
  std::atomic<LzmaCopy> copy{nullptr};
};

LzmaHooks& Hooks() {
  static LzmaHooks hooks;  // thread-safe construction
  return hooks;
}

// Fills the entries that are still empty; the first installation stays.
template <typename T>
void InstallIfEmpty(std::atomic<T>& slot, T value) {
  T expected = nullptr;
  slot.compare_exchange_strong(expected, value);
}

struct AllocatorPair {
  LzmaAllocate allocate;
  LzmaRelease release;
};
// Carries the current functions to PairAlloc and PairFree. Being per thread, simultaneous runs do
// not disturb each other, and each run restores the previous pair on leaving.
thread_local AllocatorPair t_lzmaAllocator;

void* PairAlloc(void*, size_t items, size_t size) {
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  return t_lzmaAllocator.allocate(items * size);
}
void PairFree(void*, void* pointer) { t_lzmaAllocator.release(pointer); }

}  // namespace

// Returns 0 on success, 1 when the output is too small and -1 for other failures.
int LzmaMemEncode(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputCapacity,
                  uint64_t* outputLength, LzmaAllocate allocate, LzmaRelease release, LzmaCopy copy) {
  LzmaHooks& hooks = Hooks();
  InstallIfEmpty(hooks.allocate, allocate);
  InstallIfEmpty(hooks.release, release);
  InstallIfEmpty(hooks.copy, copy);
  *outputLength = 0;

  uint64_t dictionary = 1;
  // Doubles once per bit of the length, giving a power of two above it: 5000 gives 8192. Growth
  // stops at 64 MiB, and 100, which gives 128, is raised to the minimum below.
  for (uint64_t rest = inputLength; rest; rest >>= 1) {
    dictionary <<= 1;
    if (dictionary > (32u << 20)) break;
  }
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) return -1;
  // liblzma's smallest dictionary is 4096 bytes.
  options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  options.mode = LZMA_MODE_NORMAL;
  options.nice_len = 64;
  options.ext_flags = 0;  // the length is in the frame: no end marker
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  uint8_t properties[5];
  if (lzma_properties_encode(&filters[0], properties) != LZMA_OK) return -1;

  // Must be in place before lzma_raw_encoder, which already allocates, and stay until lzma_end has
  // freed that memory.
  AllocatorPair saved = t_lzmaAllocator;
  t_lzmaAllocator = {hooks.allocate.load(), hooks.release.load()};
  lzma_allocator allocator{PairAlloc, PairFree, nullptr};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    lzma_end(&stream);
    t_lzmaAllocator = saved;
    return -1;
  }
  if (outputCapacity < kLzmaFrameHeader) {
    lzma_end(&stream);
    t_lzmaAllocator = saved;
    return 1;
  }
  output[0] = 0;
  memcpy(output + 1, properties, 5);
  for (int i = 0; i < 8; ++i) output[6 + i] = static_cast<uint8_t>(inputLength >> (8 * i));

  stream.next_in = input;
  stream.avail_in = static_cast<size_t>(inputLength);
  stream.next_out = output + kLzmaFrameHeader;
  stream.avail_out = static_cast<size_t>(outputCapacity - kLzmaFrameHeader);
  lzma_ret rc;
  do {
    rc = lzma_code(&stream, LZMA_FINISH);
  } while (rc == LZMA_OK && stream.avail_out > 0);
  // Output filled without an end of stream means the data did not fit; this is told apart from a
  // real error.
  bool overflow = rc == LZMA_OK && stream.avail_out == 0;
  *outputLength = kLzmaFrameHeader + stream.total_out;
  lzma_end(&stream);
  t_lzmaAllocator = saved;
  if (overflow || rc == LZMA_BUF_ERROR) return 1;
  return rc == LZMA_STREAM_END ? 0 : -1;
}

// The length in the header is not read, and frames from LzmaMemEncode carry no end marker. The
// caller therefore passes the exact uncompressed size as outputCapacity; with more, the decoder
// runs out of input and the call fails.
bool LzmaMemDecode(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputCapacity,
                   uint64_t* outputLength, LzmaAllocate allocate, LzmaRelease release) {
  if (!input || inputLength < kLzmaFrameHeader || input[0] != 0) return false;
  AllocatorPair saved = t_lzmaAllocator;
  t_lzmaAllocator = {allocate, release};
  lzma_allocator allocator{PairAlloc, PairFree, nullptr};

  bool ok = false;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], &allocator, input + 1, 5) == LZMA_OK) {
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The output is never longer than the capacity, so no match reaches
    // further back: a larger declared dictionary is never allocated.
    uint64_t needed = std::max<uint64_t>(outputCapacity, LZMA_DICT_SIZE_MIN);
    // Replaced only when needed is the smaller value, so it fits in 32 bits.
    if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &allocator;
    if (lzma_raw_decoder(&stream, filters) == LZMA_OK) {
      stream.next_in = input + kLzmaFrameHeader;
      stream.avail_in = static_cast<size_t>(inputLength - kLzmaFrameHeader);
      stream.next_out = output;
      stream.avail_out = static_cast<size_t>(outputCapacity);
      lzma_ret rc;
      do {
        rc = lzma_code(&stream, LZMA_FINISH);
      } while (rc == LZMA_OK && stream.avail_out > 0);
      // Success: the end marker, or the expected length produced.
      ok = rc == LZMA_STREAM_END || (rc == LZMA_OK && stream.avail_out == 0);
      *outputLength = stream.total_out;
    }
    lzma_end(&stream);
    // lzma_properties_decode allocated the options through this allocator, so they go back through
    // it, before the previous pair is restored.
    allocator.free(nullptr, filters[0].options);
  }
  t_lzmaAllocator = saved;
  return ok;
}
