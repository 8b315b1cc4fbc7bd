// The strong signature's arithmetic beside OpenSSL's BN on the same RSA-2048
// test key: the public operation (exponent 65537, what every check does),
// the private one (signing), and a whole check over a 4 MiB buffer.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <vector>

#include "archive/BigInteger.h"
#include "archive/StrongSignature.h"
#include "archive/TestSignatureKey.h"
#include "archive/tools/TestSigningKey.h"
#include "core/SHA1.h"

namespace {

using Kobrinth::BigInteger;
using namespace Kobrinth::Vexpak;

// A fixed 256-byte operand shared by both implementations, so they raise the same number. Bytes
// are little-endian, which makes v[255] the most significant; the formula alone would give it 230
// (255 * 37 + 11 = 9446, modulo 256).
std::vector<uint8_t> Value() {
  std::vector<uint8_t> v(256);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 37 + 11);
  v[255] = 0x0B;  // below the modulus
  return v;
}

// The conversions from bytes happen before the loop, so only the power and the construction of its
// result are timed.
void BM_PublicOurs(benchmark::State& state) {
  const BigInteger m = BigInteger::FromBytes(kTestSignatureModulus, 256);
  const BigInteger e = BigInteger::FromBytes(kTestSignatureExponent, 4);
  const std::vector<uint8_t> v = Value();
  const BigInteger x = BigInteger::FromBytes(v.data(), v.size());
  for (auto _ : state) {
    BigInteger r;
    BigInteger::ModPow(x, e, m, &r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PublicOurs);

// Times OpenSSL for both key halves; only the exponent and its length differ, 4 bytes for the
// public one and 256 for the private one. The context and the result are made once and reused by
// every iteration.
void BnModExp(benchmark::State& state, const uint8_t* exponent, int exponentLength) {
  BN_CTX* ctx = BN_CTX_new();
  const std::vector<uint8_t> v = Value();
  BIGNUM* m = BN_lebin2bn(kTestSignatureModulus, 256, nullptr);
  BIGNUM* e = BN_lebin2bn(exponent, exponentLength, nullptr);
  BIGNUM* x = BN_lebin2bn(v.data(), int(v.size()), nullptr);
  BIGNUM* r = BN_new();
  for (auto _ : state) {
    BN_mod_exp(r, x, e, m, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_free(r);
  BN_free(x);
  BN_free(e);
  BN_free(m);
  BN_CTX_free(ctx);
}

void BM_PublicOpenSsl(benchmark::State& state) { BnModExp(state, kTestSignatureExponent, 4); }
BENCHMARK(BM_PublicOpenSsl);

// The same operation as the public benchmark with a 256-byte exponent. 65537 has 17 bits, two of
// them set, so this one needs far more multiplications and is reported in milliseconds.
void BM_PrivateOurs(benchmark::State& state) {
  const BigInteger m = BigInteger::FromBytes(kTestSignatureModulus, 256);
  const BigInteger d = BigInteger::FromBytes(Tools::kTestSigningPrivateExponent, 256);
  const std::vector<uint8_t> v = Value();
  const BigInteger x = BigInteger::FromBytes(v.data(), v.size());
  for (auto _ : state) {
    BigInteger r;
    BigInteger::ModPow(x, d, m, &r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrivateOurs)->Unit(benchmark::kMillisecond);

void BM_PrivateOpenSsl(benchmark::State& state) { BnModExp(state, Tools::kTestSigningPrivateExponent, 256); }
BENCHMARK(BM_PrivateOpenSsl)->Unit(benchmark::kMillisecond);

void BM_VerifyBuffer4MiB(benchmark::State& state) {
  std::vector<uint8_t> data(4u << 20);
  // Each value fills 128 bytes, so the pattern repeats every 32 KiB.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i >> 7);
  uint8_t digest[20];
  // The digest has to be taken before the block is appended, because it covers only the data in
  // front of the block. Signing is done once here, outside the timing.
  Kobrinth::SHA1::Digest(digest, data.data(), data.size());
  std::vector<uint8_t> block;
  SignDigest(digest, 256, kTestSignatureModulus, Tools::kTestSigningPrivateExponent, 256, &block);
  data.insert(data.end(), block.begin(), block.end());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        VerifyBufferSignature(data.data(), data.size(), kTestSignatureModulus, 256, kTestSignatureExponent, 4));
  }
  // The size now includes the appended block, so the rate counts slightly more than 4 MiB per
  // iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_VerifyBuffer4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
