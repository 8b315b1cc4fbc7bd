// Big-integer arithmetic against OpenSSL's BN (the oracle; tests only), the
// imports and exports, the probable-prime test and prime generation.
#include "archive/BigInteger.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Kobrinth::BigInteger;

// The deleter lets a Bn release its BIGNUM on each way out of a test, including an ASSERT that
// returns early.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// The value crosses over as little-endian bytes, lowest first. Zero exports no bytes at all, and a
// length of 0 gives a BIGNUM of zero. The null last argument makes OpenSSL allocate the result,
// which the returned Bn then owns.
Bn ToBn(const BigInteger& v) {
  std::vector<uint8_t> bytes = v.ToBytes();
  return Bn(BN_lebin2bn(bytes.data(), int(bytes.size()), nullptr));
}

// BN_bn2dec allocates the text, so it is copied into a string before OPENSSL_free releases it.
std::string Dec(const BIGNUM* b) {
  char* text = BN_bn2dec(b);
  std::string s(text);
  OPENSSL_free(text);
  return s;
}

// With this overload both sides of a check are compared as decimal text, so a failure prints two
// readable numbers.
std::string Dec(const BigInteger& v) { return v.ToDecimal(); }

// The seed is fixed and the standard defines the sequence of mt19937, so a failing operand comes
// back on the next run.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  BigInteger Value(size_t bytes) {
    std::vector<uint8_t> b(bytes);
    // Only the low byte of each engine output is kept. The last byte is the most significant and
    // may be 0, so a value can be shorter than the size asked for.
    for (auto& c : b) c = uint8_t(engine_());
    return BigInteger::FromBytes(b.data(), b.size());
  }
  uint64_t Word() { return (uint64_t(engine_()) << 32) | engine_(); }

 private:
  std::mt19937 engine_;
};

// Operand sizes in bytes: tiny, limb edges, RSA sizes.
const size_t kSizes[] = {1, 3, 4, 5, 8, 9, 31, 64, 128, 256, 257};

// Each pair of sizes is tried in both orders, which gives short by long as well as long by short
// operands.
TEST(BigIntegerTest, ArithmeticMatchesOpenSsl) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Random random(7);
  for (size_t as : kSizes) {
    for (size_t bs : kSizes) {
      SCOPED_TRACE(testing::Message() << as << " x " << bs << " bytes");
      const BigInteger a = random.Value(as), b = random.Value(bs);
      Bn A = ToBn(a), B = ToBn(b), R(BN_new()), Q(BN_new());
      BN_add(R.get(), A.get(), B.get());
      EXPECT_EQ(Dec(BigInteger::Add(a, b)), Dec(R.get()));
      BN_mul(R.get(), A.get(), B.get(), ctx.get());
      EXPECT_EQ(Dec(BigInteger::Multiply(a, b)), Dec(R.get()));
      BigInteger diff;
      // Values have no sign, so Subtract must refuse a smaller minuend by returning false. OpenSSL
      // would give a negative number there, and it is not asked.
      if (BN_cmp(A.get(), B.get()) >= 0) {
        ASSERT_TRUE(BigInteger::Subtract(a, b, &diff));
        BN_sub(R.get(), A.get(), B.get());
        EXPECT_EQ(Dec(diff), Dec(R.get()));
      } else {
        EXPECT_FALSE(BigInteger::Subtract(a, b, &diff));
      }
      // A one-byte operand can be 0, and neither division nor reduction has a result for that
      // divisor.
      if (!b.IsZero()) {
        BigInteger q, r;
        ASSERT_TRUE(BigInteger::Divide(a, b, &q, &r));
        BN_div(Q.get(), R.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(Dec(q), Dec(Q.get()));
        EXPECT_EQ(Dec(r), Dec(R.get()));
        BN_gcd(R.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(Dec(BigInteger::Gcd(a, b)), Dec(R.get()));
        BigInteger m;
        // The product a * a is up to twice as long as a, and b may be far shorter or longer than
        // it, so the reduction sees very uneven lengths.
        ASSERT_TRUE(BigInteger::ModMultiply(a, a, b, &m));
        BN_mod_mul(R.get(), A.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(Dec(m), Dec(R.get()));
      }
      // The results are compared directly, so Compare has to return exactly -1, 0 or 1 as BN_cmp
      // does, not just a value of the right sign.
      EXPECT_EQ(BigInteger::Compare(a, b), BN_cmp(A.get(), B.get()));
    }
  }
}

TEST(BigIntegerTest, ModPowMatchesOpenSsl) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Random random(11);
  // Each pair holds the modulus length and then the exponent length, in bytes.
  const std::pair<size_t, size_t> cases[] = {{8, 1}, {32, 4}, {64, 64}, {128, 3}, {256, 4}, {256, 32}};
  for (auto [modBytes, expBytes] : cases) {
    // The base is three bytes longer than the modulus, so ModPow also has to cope with a base that
    // is not yet reduced.
    const BigInteger base = random.Value(modBytes + 3), exponent = random.Value(expBytes);
    BigInteger m = random.Value(modBytes);
    // A zero modulus is refused by ModPow, so a random 0 is replaced. The modulus is not forced to
    // be odd, so even ones can occur too.
    if (m.IsZero()) m.SetWord(7);
    BigInteger r;
    ASSERT_TRUE(BigInteger::ModPow(base, exponent, m, &r));
    Bn R(BN_new());
    // The temporaries made by ToBn live until the end of the full statement, so the raw pointers
    // stay valid during the call.
    BN_mod_exp(R.get(), ToBn(base).get(), ToBn(exponent).get(), ToBn(m).get(), ctx.get());
    EXPECT_EQ(Dec(r), Dec(R.get())) << modBytes << " / " << expBytes;
  }
  BigInteger r;
  // The edge cases: modulus 0 is refused, modulus 1 leaves 0 for any power (243 mod 1), and
  // exponent 0 gives 1.
  EXPECT_FALSE(BigInteger::ModPow(BigInteger(3), BigInteger(5), BigInteger(), &r));
  ASSERT_TRUE(BigInteger::ModPow(BigInteger(3), BigInteger(5), BigInteger(1), &r));
  EXPECT_TRUE(r.IsZero());
  ASSERT_TRUE(BigInteger::ModPow(BigInteger(3), BigInteger(), BigInteger(7), &r));
  EXPECT_EQ(r, BigInteger(1));
}

TEST(BigIntegerTest, WordOperationsAndShiftsMatchOpenSsl) {
  Random random(3);
  for (size_t bytes : kSizes) {
    const BigInteger a = random.Value(bytes);
    // Setting the lowest bit keeps the word from being 0, since it also serves as the divisor
    // below.
    const uint64_t w = random.Word() | 1;
    Bn A = ToBn(a), W(BN_new()), R(BN_new());
    BN_set_word(W.get(), w);
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    BN_mul(R.get(), A.get(), W.get(), ctx.get());
    EXPECT_EQ(Dec(a.MultiplyWord(w)), Dec(R.get()));
    Bn Q(BN_new()), M(BN_new());
    BN_div(Q.get(), M.get(), A.get(), W.get(), ctx.get());
    BigInteger q;
    const uint64_t rem = a.DivideWord(w, &q);
    EXPECT_EQ(Dec(q), Dec(Q.get()));
    EXPECT_EQ(std::to_string(rem), Dec(M.get()));
    // The shifts lie on both sides of a 32-bit boundary. 200 is more than the 72 bits of a 9-byte
    // value, so shifting the small operands right must give 0.
    for (uint32_t shift : {0u, 1u, 31u, 32u, 33u, 200u}) {
      BN_lshift(R.get(), A.get(), int(shift));
      EXPECT_EQ(Dec(a.ShiftLeft(shift)), Dec(R.get()));
      BN_rshift(R.get(), A.get(), int(shift));
      EXPECT_EQ(Dec(a.ShiftRight(shift)), Dec(R.get()));
    }
    EXPECT_EQ(a.BitLength(), uint32_t(BN_num_bits(A.get())));
  }
  BigInteger q(5);
  // A zero word divisor returns 0 and leaves the quotient at its old value of 5. The return value
  // alone can't be told from a true remainder of 0, while Divide reports the same case by
  // returning false.
  EXPECT_EQ(BigInteger(9).DivideWord(0, &q), 0u);
  EXPECT_EQ(q, BigInteger(5));
  BigInteger none;
  EXPECT_FALSE(BigInteger::Divide(BigInteger(9), BigInteger(), &none, &none));
}

TEST(BigIntegerTest, ImportsAndExports) {
  // The two zero bytes at the end are the most significant ones. They add nothing to the value,
  // and ToBytes drops them.
  const uint8_t le[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00};
  const BigInteger v = BigInteger::FromBytes(le, sizeof le);
  EXPECT_EQ(v.ToDecimal(), "21542142465");  // 0x0504030201
  EXPECT_EQ(v.ToBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  uint8_t fixed[7];
  v.ExportFixed(fixed, sizeof fixed);
  EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0}));
  // A buffer shorter than the value receives only its low bytes, without an error; a longer one is
  // padded with zeros, as above.
  v.ExportFixed(fixed, 2);
  EXPECT_EQ(fixed[0], 1);
  EXPECT_EQ(fixed[1], 2);
  EXPECT_EQ(BigInteger().ToDecimal(), "0");
  EXPECT_TRUE(BigInteger().ToBytes().empty());

  BigInteger d;
  const std::string big = "123456789012345678901234567890123456789012345678901234567890";
  ASSERT_TRUE(BigInteger::FromDecimal(big.c_str(), &d));
  EXPECT_EQ(d.ToDecimal(), big);
  // Given a pointer to null, BN_dec2bn allocates the number itself, so it is freed by hand below.
  BIGNUM* oracle = nullptr;
  BN_dec2bn(&oracle, big.c_str());
  EXPECT_EQ(Dec(ToBn(d).get()), Dec(oracle));
  BN_free(oracle);
  for (const char* bad : {"", "12a", "-5", " 1"}) EXPECT_FALSE(BigInteger::FromDecimal(bad, &d)) << bad;

  // The consumed count covers the length digits, the 0xFF marker and the value bytes. In the first
  // case that is 1 + 1 + 2 = 4, and the 0x99 that follows is left for the caller.
  struct Case {
    std::vector<uint8_t> input;
    bool ok;
    std::string value;
    size_t consumed;
  };
  const Case cases[] = {
      {{0x02, 0xFF, 0x34, 0x12, 0x99}, true, "4660", 4},  // length 2, then 0x1234
      {{0x00, 0xFF}, true, "0", 2},                       // length 0
      {{0x05, 0xFF, 0x01}, false, "", 0},                 // length past the input
      {{0x01, 0x00, 0x02}, false, "", 0},                 // no end marker
      {{0x00, 0x03, 0xFF, 1, 2, 3}, true, "197121", 6},   // digits 0,3 -> 3
  };
  for (const Case& c : cases) {
    BigInteger out;
    size_t consumed = 0;
    ASSERT_EQ(BigInteger::FromLengthPrefixed(c.input.data(), c.input.size(), &out, &consumed), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.ToDecimal(), c.value);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// 561, 41041 and 825265 are Carmichael numbers, which pass a plain Fermat test for each base
// coprime to them. 1373653, 25326001 and 3215031751 are strong pseudoprimes to the first two,
// three and four prime bases, so testing with just those bases would accept them. The last entry
// is the largest prime below 2^64.
TEST(BigIntegerTest, ProbablePrimeTable) {
  const std::pair<uint64_t, bool> cases[] = {
      {0, false},
      {1, false},
      {2, true},
      {3, true},
      {4, false},
      {1021, true},
      {1023, false},
      {1031, true},
      {561, false},
      {41041, false},
      {825265, false},
      {1373653, false},
      {25326001, false},
      {3215031751, false},
      {2147483647, true},
      {1048573, true},
      {1048575, false},
      {4294967291, true},
      {18446744073709551557ull, true},
  };
  for (auto [n, prime] : cases) EXPECT_EQ(BigInteger::IsProbablePrime(BigInteger(n)), prime) << n;
}

TEST(BigIntegerTest, ProbablePrimeAgreesWithOpenSsl) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Random random(5);
  int primes = 0;
  for (int i = 0; i < 400; ++i) {
    BigInteger n = random.Value(16);
    // Even numbers are too easy to reject, so each candidate is made odd.
    if (!n.IsOdd()) n = BigInteger::Add(n, BigInteger(1));
    const bool oracle = BN_check_prime(ToBn(n).get(), ctx.get(), nullptr) == 1;
    EXPECT_EQ(BigInteger::IsProbablePrime(n), oracle) << n.ToDecimal();
    primes += oracle;
  }
  // Without at least one prime in the sample, a test that rejects everything would pass.
  EXPECT_GT(primes, 0);
}

TEST(BigIntegerTest, GeneratePrimeHasTheBitLengthAndFitsTheExponent) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Random random(9);
  const BigInteger e(65537);
  for (uint32_t bits : {16u, 64u, 256u}) {
    // The start value is four bytes longer than the prime asked for, so GeneratePrime has to bring
    // it into range itself.
    const BigInteger p = BigInteger::GeneratePrime(bits, random.Value(bits / 8 + 4), e);
    EXPECT_EQ(p.BitLength(), bits);
    EXPECT_TRUE(p.TestBit(bits - 2)) << "the two top bits are set";
    EXPECT_EQ(BN_check_prime(ToBn(p).get(), ctx.get(), nullptr), 1) << p.ToDecimal();
    BigInteger pMinus1;
    BigInteger::Subtract(p, BigInteger(1), &pMinus1);
    // The exponent has an inverse modulo p - 1 only if the two share no factor.
    EXPECT_EQ(BigInteger::Gcd(pMinus1, e), BigInteger(1));
  }
  // Near the top the candidate wraps back by 2^(bits-2) and stays in range.
  const BigInteger top = BigInteger::GeneratePrime(8, BigInteger(63), BigInteger(1));
  // With its two top bits set, an 8-bit candidate lies between 192 and 255. The start 63 has all
  // six lower bits set, so stepping up from there would need a ninth bit.
  EXPECT_EQ(top.BitLength(), 8u);
  EXPECT_TRUE(BigInteger::IsProbablePrime(top));
  // e = 3: p - 1 must not be a multiple of 3.
  const BigInteger p3 = BigInteger::GeneratePrime(32, BigInteger(12345), BigInteger(3));
  // A remainder of 1 would make p - 1 divisible by 3, as with 7 and 6. The quotient isn't needed,
  // and DivideWord takes null for it.
  EXPECT_NE(p3.DivideWord(3, nullptr), 1u);
}

}  // namespace
