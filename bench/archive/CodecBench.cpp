// Decompression throughput of the sector compression layer, per codec, on a
// 64 MiB mixed corpus cut into 64 KiB blocks, beside the plain library calls
// on the same compressed blocks.  Throughput counts decoded bytes.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <vector>

#include "archive/Compression.h"

namespace {

// The corpus size must be a multiple of the block size, because PackedWith reads a full block at
// every offset. Here that gives 1024 blocks, and four of them fill one 256 KiB stretch, so no
// block mixes two kinds of data.
constexpr size_t kCorpusSize = 64u << 20;
constexpr uint32_t kBlockSize = 64u << 10;

// Text, structured binary records, zero runs and noise, in 256 KiB stretches.
std::vector<uint8_t> MakeCorpus() {
  std::vector<uint8_t> c(kCorpusSize);
  static const char kWords[] =
      "archive sector table header stream layer block file agent update install launcher "
      "manifest server chunk download verify checksum bootstrap desktop ";
  // A fixed, nonzero seed gives the same corpus on every run; a zero state would make the xorshift
  // below return zeros forever.
  uint32_t x = 0x12345678;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (size_t base = 0; base < kCorpusSize; base += 256u << 10) {
    size_t end = std::min(kCorpusSize, base + (256u << 10));
    // Shifting by 18 divides by 256 KiB, so the stretches cycle through the four kinds: base
    // 0x40000 gives 1 (records) and base 0x100000 gives 4 % 4 = 0 (text again).
    switch ((base >> 18) % 4) {
      case 0:  // text
        for (size_t i = base; i < end; ++i) {
          uint32_t r = next();
          // Walks the word list with a forward jitter of 0 to 4 characters, so the text repeats
          // only roughly; about one byte in seven is a space. The - 1 keeps the string's
          // terminator out.
          c[i] = (r % 7 == 0) ? ' ' : static_cast<uint8_t>(kWords[(i + r % 5) % (sizeof kWords - 1)]);
        }
        break;
      case 1:  // 32-byte records with small counters
        for (size_t i = base; i + 32 <= end; i += 32) {
          // The first field counts records across the whole corpus: the stretch at 0x40000 starts
          // with 8192.
          uint32_t rec[8] = {static_cast<uint32_t>(i / 32), 0x1000u, next() & 0xFF, 7, 0, 0, next() & 0xF, 0};
          memcpy(&c[i], rec, 32);
        }
        break;
      case 2:  // mostly zeros
        for (size_t i = base; i < end; ++i) c[i] = (next() % 61 == 0) ? static_cast<uint8_t>(next()) : 0;
        break;
      default:  // noise with a narrow alphabet
        // 24 equally likely values need about 4.6 bits a byte, so entropy coding still gains
        // although long matches are rare.
        for (size_t i = base; i < end; ++i) c[i] = static_cast<uint8_t>(next() % 24);
        break;
    }
  }
  return c;
}

const std::vector<uint8_t>& Corpus() {
  static const std::vector<uint8_t> corpus = MakeCorpus();
  return corpus;
}

// The corpus compressed block by block with one type (stored blocks kept as
// they are, as the archive would hold them).
struct Packed {
  std::vector<std::vector<uint8_t>> blocks;
};

// Compresses the corpus once per type and keeps the result, so the library and plain benchmarks of
// a codec decode identical blocks. Callers fetch it before their timed loop, which keeps
// compression out of the rate. The returned reference stays valid when other types are added,
// since map nodes do not move.
const Packed& PackedWith(uint8_t type) {
  static std::map<uint8_t, Packed> cache;
  auto it = cache.find(type);
  if (it != cache.end()) return it->second;
  Packed p;
  const auto& corpus = Corpus();
  System_KComp::Step step{type, 0};
  for (size_t off = 0; off < corpus.size(); off += kBlockSize) {
    std::vector<uint8_t> out(kBlockSize);
    // Goes in as the room in out and comes back as the size used, to which out is then cut.
    uint32_t length = kBlockSize;
    uint8_t flag = 0;
    System_KComp::Compress(out.data(), &length, &flag, corpus.data() + off, kBlockSize, 1, &step);
    out.resize(length);
    p.blocks.push_back(std::move(out));
  }
  return cache.emplace(type, std::move(p)).first->second;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCorpusSize));
}

void Library(benchmark::State& state, uint8_t type) {
  const Packed& p = PackedWith(type);
  std::vector<uint8_t> out(kBlockSize);
  for (auto _ : state) {
    for (const auto& b : p.blocks) {
      // Reset for every block, because the call takes the capacity and returns the decoded size in
      // the same variable.
      uint32_t length = kBlockSize;
      if (!System_KComp::Decompress(out.data(), &length, b.data(), static_cast<uint32_t>(b.size())))
        state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}

// The plain calls, on the same blocks (type byte skipped; stored blocks copied).
bool PlainZlib(uint8_t* out, const std::vector<uint8_t>& b) {
  uLongf length = kBlockSize;
  return uncompress(out, &length, b.data() + 1, b.size() - 1) == Z_OK;
}
// The last two zeros are small and verbosity: the faster decoder that uses more memory, and no
// messages.
bool PlainBzip2(uint8_t* out, const std::vector<uint8_t>& b) {
  unsigned int length = kBlockSize;
  return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &length,
                                    const_cast<char*>(reinterpret_cast<const char*>(b.data() + 1)),
                                    static_cast<unsigned int>(b.size() - 1), 0, 0) == BZ_OK;
}
// Takes the block apart by hand: type byte at 0, a byte skipped at 1, five property bytes at 2 to
// 6, eight more skipped at 7 to 14, and the raw LZMA1 data from 15.
bool PlainLzma(uint8_t* out, const std::vector<uint8_t>& b) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, b.data() + 2, 5) != LZMA_OK) return false;
  lzma_stream stream = LZMA_STREAM_INIT;
  bool ok = lzma_raw_decoder(&stream, filters) == LZMA_OK;
  // The properties call allocated these options with malloc, as no allocator was given. The
  // decoder has taken what it needs by now, and freeing before the test covers both outcomes.
  free(filters[0].options);
  if (!ok) return false;
  stream.next_in = b.data() + 15;
  stream.avail_in = b.size() - 15;
  stream.next_out = out;
  stream.avail_out = kBlockSize;
  lzma_ret rc;
  // Raw LZMA1 data may carry no end marker, so a full output buffer also ends the loop. Success
  // therefore needs all 64 KiB written, with either LZMA_OK or LZMA_STREAM_END.
  do {
    rc = lzma_code(&stream, LZMA_FINISH);
  } while (rc == LZMA_OK && stream.avail_out > 0);
  lzma_end(&stream);
  return stream.avail_out == 0 && (rc == LZMA_OK || rc == LZMA_STREAM_END);
}

template <bool (*Decode)(uint8_t*, const std::vector<uint8_t>&)>
void Plain(benchmark::State& state, uint8_t type) {
  const Packed& p = PackedWith(type);
  std::vector<uint8_t> out(kBlockSize);
  for (auto _ : state) {
    for (const auto& b : p.blocks) {
      // A block of full size is a stored one without a type byte, so it is copied whole and never
      // reaches Decode.
      if (b.size() == kBlockSize) {
        memcpy(out.data(), b.data(), kBlockSize);
      } else if (!Decode(out.data(), b)) {
        state.SkipWithError("decode failed");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}

// These wrappers give BENCHMARK_CAPTURE a plain function name for each instance of the template.
void PlainZlibCalls(benchmark::State& state, uint8_t type) { Plain<PlainZlib>(state, type); }
void PlainBzip2Calls(benchmark::State& state, uint8_t type) { Plain<PlainBzip2>(state, type); }
void PlainLzmaCalls(benchmark::State& state, uint8_t type) { Plain<PlainLzma>(state, type); }

}  // namespace

// Each codec is registered as a pair, library then plain calls, with at least two seconds of
// measuring. The braces reject a type constant that does not fit a byte at compile time.
BENCHMARK_CAPTURE(Library, zlib, uint8_t{KCOMP_TYPE_ZLIB})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(PlainZlibCalls, zlib, uint8_t{KCOMP_TYPE_ZLIB})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(Library, bzip2, uint8_t{KCOMP_TYPE_BZIP2})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(PlainBzip2Calls, bzip2, uint8_t{KCOMP_TYPE_BZIP2})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(Library, lzma, uint8_t{KCOMP_TYPE_LZMA})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(PlainLzmaCalls, lzma, uint8_t{KCOMP_TYPE_LZMA})->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
