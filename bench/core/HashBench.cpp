// Throughput of the core's digests and checksums on a 64 MiB buffer, each
// beside the library function a user would call instead (OpenSSL's EVP
// digests, zlib's crc32), so that the ratio reads off one run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "core/Base64.h"
#include "core/Hash.h"
#include "core/MD5.h"
#include "core/SHA1.h"

namespace {

// Times each digest, checksum and encoder over one shared buffer of pseudo-random bytes, the
// project's routine first and then its library counterpart where one is listed. Every benchmark
// fetches the buffer before its timed loop, makes one full pass over it per iteration and ends in
// Done(), which turns the iteration count into a byte rate. Results go through DoNotOptimize,
// since the compiler could otherwise drop work whose outcome is unused. Only speed is measured;
// the two sides' results are not compared.
constexpr size_t kSize = 64u << 20;

// The static is filled on the first call and then kept, so generating the bytes falls outside the
// timed loops. The fixed seed gives the same input in every run.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kSize);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
      x = x * 1664525u + 1013904223u;
      // Modulo 2^32 the low bits of this generator repeat after short periods, so the top byte is
      // taken: x = 0xAB123456 gives 0xAB.
      b = static_cast<uint8_t>(x >> 24);
    }
    return v;
  }();
  return data;
}

// Call it after the loop, when the iteration count is final: 10 iterations report 671088640 bytes.
void Done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_MD5_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  uint8_t digest[16];
  for (auto _ : state) {
    Kobrinth::MD5::Digest(digest, data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  Done(state);
}

void BM_MD5_OpenSSL(benchmark::State& state) {
  const auto& data = Buffer();
  // EVP_MAX_MD_SIZE has room for any EVP digest; MD5 fills the first 16 bytes and n receives that
  // length.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  Done(state);
}

void BM_SHA1_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  uint8_t digest[20];
  for (auto _ : state) {
    Kobrinth::SHA1::Digest(digest, data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  Done(state);
}

void BM_SHA1_OpenSSL(benchmark::State& state) {
  const auto& data = Buffer();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  Done(state);
}

void BM_CRC32_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Kobrinth::Hash::CRC32(data.data(), data.size(), 0));
  Done(state);
}

void BM_CRC32_zlib(benchmark::State& state) {
  const auto& data = Buffer();
  // crc32_z takes its length as size_t, where crc32 takes a uInt.
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
  Done(state);
}

void BM_Adler32_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  // Adler-32 starts from 1, not 0, so both sides are given 1.
  for (auto _ : state) benchmark::DoNotOptimize(Kobrinth::Hash::Adler32(data.data(), data.size(), 1));
  Done(state);
}

void BM_Adler32_zlib(benchmark::State& state) {
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(adler32_z(1, data.data(), data.size()));
  Done(state);
}

// The project's own hashes, for reference (no library counterpart).
void BM_FNV1a64_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Kobrinth::Hash::FNV1a64(data.data(), data.size()));
  Done(state);
}

void BM_HashLittle2_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  for (auto _ : state) {
    // Both are passed by address, so they are reset in each pass to keep one pass from starting
    // with the values of the last.
    uint32_t pc = 0, pb = 0;
    Kobrinth::Hash::HashLittle2(data.data(), data.size(), &pc, &pb);
    benchmark::DoNotOptimize(pc);
  }
  Done(state);
}

void BM_Base64Encode_Kobrinth(benchmark::State& state) {
  const auto& data = Buffer();
  // Four characters per started group of three bytes: (67108864 + 2) / 3 * 4 = 89478488.
  std::vector<char> text((kSize + 2) / 3 * 4);
  for (auto _ : state) {
    uint32_t cap = static_cast<uint32_t>(text.size());
    benchmark::DoNotOptimize(Kobrinth::Base64::Encode(text.data(), &cap, data.data(), kSize));
  }
  Done(state);
}

void BM_Base64Encode_OpenSSL(benchmark::State& state) {
  const auto& data = Buffer();
  // One byte more than above, because EVP_EncodeBlock also writes a terminating NUL.
  std::vector<unsigned char> text((kSize + 2) / 3 * 4 + 1);
  for (auto _ : state) benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(kSize)));
  Done(state);
}

}  // namespace

BENCHMARK(BM_MD5_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD5_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adler32_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adler32_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FNV1a64_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashLittle2_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode_Kobrinth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode_OpenSSL)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
