#pragma once
// Sector compression (System_KComp): turns a block (a sector, a table, a
// table of sector checksums) into its compressed form and back.
//
// A compressed block starts with one type byte; a stored block has no type
// byte and is recognised by its length alone (it equals the expected length).
// All calls run on the caller's thread and return false on failure; codec
// working memory comes from the calling thread's scratch arena.  Compressed
// input is untrusted: every declared size is bounded by the expected length
// given by the caller, and bad data fails cleanly.

#include <cstddef>
#include <cstdint>

enum : uint8_t {
  KCOMP_TYPE_ZLIB = 0x02,
  KCOMP_TYPE_PKWARE = 0x08,
  KCOMP_TYPE_BZIP2 = 0x10,
  KCOMP_TYPE_LZMA = 0x12,
  KCOMP_TYPE_SPARSE = 0x20,
  KCOMP_TYPE_SPARSE_ZLIB = 0x22,
  KCOMP_TYPE_SPARSE_BZIP2 = 0x30,
};

namespace System_KComp {

// One compression step: a type of the table above and its parameter (zlib:
// 1 = level 9, 2 = level 1, anything else the default level).
struct Step {
  uint8_t type;
  uint8_t parameter;
};

// Compresses with every step and keeps the smallest result (a later step wins
// a tie); a result not smaller than the source is dropped and the block is
// stored.  *destinationLength is the capacity on entry (at least
// sourceLength) and the result's length on success.  *flag: 0 for a result of
// type 0x02, 0x10 or 0x12, 1 otherwise (stored, 0x20, 0x22, 0x30).
// Destination and source may overlap.  False for an unrecognised step type
// (reported with the type as the code) and for a destination smaller than the
// source (reported as a size error, code 87).
bool Compress(uint8_t* destination, uint32_t* destinationLength, uint8_t* flag, const uint8_t* source,
              uint32_t sourceLength, uint32_t stepCount, const Step* steps);

// Decodes a block.  *destinationLength is the expected length (and the
// capacity) on entry and the length produced on success.  A source as long
// as the expected length is stored.  Destination and source may overlap.
bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength);

// The sparse coding of zero runs, in the compressor and decompressor forms:
// *outputLength is the capacity on entry and the produced length on success.
bool SparseCompress(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                    uint8_t parameter);
bool SparseDecompress(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);

// The calling thread's scratch arena (300000 bytes, made on first use and
// freed when the thread ends), and release of it before then.
struct ScratchArena;
ScratchArena* GetScratchArena();
void ReleaseScratchArena();
void ResetScratchArena(ScratchArena* arena);
void* ArenaAllocate(ScratchArena* arena, size_t items, size_t size);
void ArenaRelease(ScratchArena* arena, void* pointer);
bool ArenaContains(const ScratchArena* arena, const void* pointer);

}  // namespace System_KComp

// Memory callbacks of the LZMA frame coder.
using LzmaAllocate = void* (*)(size_t size);
using LzmaRelease = void (*)(void* pointer);
using LzmaCopy = void* (*)(void* destination, const void* source, size_t size);

// LZMA frame: filter byte 0, five property bytes, 64-bit little-endian
// uncompressed length, LZMA data.  Returns 0 on success, 1 when the output did
// not fit (also for capacity 0), -1 when the encoder refused or failed.
int LzmaMemEncode(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputCapacity,
                  uint64_t* outputLength, LzmaAllocate allocate, LzmaRelease release, LzmaCopy copy);

// Decodes an LZMA frame into at most outputCapacity bytes (the size field is
// not consulted).  True on success with *outputLength the bytes produced.
bool LzmaMemDecode(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputCapacity,
                   uint64_t* outputLength, LzmaAllocate allocate, LzmaRelease release);
