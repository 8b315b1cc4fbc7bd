// Writes the seed corpus of fuzz_patch into the folder given: both
// containers with each transform, bare BSDIFF40 and run-length payloads,
// each after its 16-bit source length and source.
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/tests/PatchBuilder.h"

using namespace kobtest::patch;

namespace {

void Write(const std::string& dir, const std::string& name, const Bytes& source, const Bytes& patch) {
  // Low byte first, as the fuzz target reads it: a 50-byte source gives 50, 0. Two bytes hold
  // lengths up to 65535.
  Bytes input = {uint8_t(source.size()), uint8_t(source.size() >> 8)};
  input.insert(input.end(), source.begin(), source.end());
  input.insert(input.end(), patch.begin(), patch.end());
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_patch_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes source = Str("version one of a small file, with some text in it\n");
  Bytes target = Str("version two of a small file, with more text in it and a tail\n");
  target.insert(target.end(), 40, 0);
  const Bytes bsdiff = Diff(source, target);
  // The inner call returns zlib's starting value; the checksum covers the source, not the target.
  const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), source.data(), uInt(source.size())));
  const uint32_t ss = uint32_t(source.size()), ts = uint32_t(target.size());
  Write(dir, "chunked_bsdp", source, ChunkedPatch("BSDP", bsdiff, source, target));
  Write(dir, "chunked_bsd0", source, ChunkedPatch("BSD0", RlePack(bsdiff, 0), source, target));
  // With an empty payload, source and target must be the same bytes; legacy_copy below carries the
  // whole target instead.
  Write(dir, "chunked_copy", source, ChunkedPatch("COPY", {}, source, source));
  Write(dir, "legacy_bsdp", source, LegacyPatch(2, crc, ss, ts, bsdiff));
  Write(dir, "legacy_bsd0", source, LegacyPatch(4, crc, ss, ts, RlePack(bsdiff, 24)));
  Write(dir, "legacy_copy", source, LegacyPatch(1, crc, ss, ts, target));
  Write(dir, "bare_bsdiff", source, bsdiff);
  Write(dir, "bare_rle", source, RlePack(bsdiff, 0));
  // The control triples leave the source on both sides: after 4 bytes, the seek of -5 puts the
  // position at -1; two more bytes and a seek of 100 put it at 101, past the 8 source bytes. The
  // counts still add up: 4+2+1 diff bytes plus one extra byte make the declared 8.
  Write(dir, "seeks", Str("ABCDEFGH"), Bsdiff({{4, 0, -5}, {2, 1, 100}, {1, 0, 0}}, Bytes(7, 1), Str("x"), 8));
  return 0;
}
