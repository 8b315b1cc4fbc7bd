/*
 * Arithmetic on non-negative integers of any size, with a prime search and the RSA power operation
 * built on it. A number is a vector of 32-bit limbs, lowest first, with no zero limb at the top,
 * so zero is the empty vector; comparison and bit length depend on this form. Simple linear work
 * runs in loops here, while large products, long division, gcd and modular work go through
 * OpenSSL. Results are stored only after the inputs have been used, so an output may also be an
 * input. Failed allocations throw std::bad_alloc.
 */
#include "archive/BigInteger.h"

#include <openssl/bn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace Kobrinth {
namespace {

using LimbVector = std::vector<uint32_t>;

// Restores the form the rest relies on: {5, 0} becomes {5}, and {0} becomes the empty vector.
void TrimLimbs(LimbVector* v) {
  while (!v->empty() && v->back() == 0) v->pop_back();
}

int CompareLimbs(const LimbVector& a, const LimbVector& b) {
  // With no zero limbs at the top, the longer vector is the larger number: {0, 1} is 2^32 and
  // beats {0xFFFFFFFF}. Equal lengths are decided by the highest limb that differs.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The odd primes below 1024 (171 of them), filled once.
const std::vector<uint32_t>& SmallPrimes() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards.
  static const std::vector<uint32_t> primes = [] {
    std::vector<uint32_t> p;
    for (uint32_t n = 3; n < 1024; n += 2) {
      bool prime = true;
      // Odd divisors up to the square root are enough for an odd n. For 3, 5 and 7 the loop does
      // not run at all, as 3 * 3 is already larger.
      for (uint32_t d = 3; d * d <= n; d += 2)
        if (n % d == 0) {
          prime = false;
          break;
        }
      if (prime) p.push_back(n);
    }
    return p;
  }();
  return primes;
}

// The heavy arithmetic (multiplication, division, modular exponentiation)
// runs over OpenSSL's BN, the implementation that is used and reviewed
// everywhere; values cross over as little-endian bytes.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// One scratch context per thread, kept for the thread's life.
BN_CTX* Context() {
  // A BN_CTX must not be used by two threads at once, hence one per thread; the destructor frees
  // it when the thread ends.
  struct Holder {
    BN_CTX* ctx = BN_CTX_new();
    ~Holder() { BN_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (!holder.ctx) throw std::bad_alloc();
  return holder.ctx;
}

Bn ToBn(const LimbVector& limbs) {
  BIGNUM* b = nullptr;
  // On a little-endian machine the limbs already lie in memory as the byte string OpenSSL expects:
  // 0x01020304 is stored as 04 03 02 01. Elsewhere the bytes are picked out by shifting.
  if constexpr (std::endian::native == std::endian::little) {
    b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(limbs.data()), int(limbs.size() * 4), nullptr);
  } else {
    std::vector<unsigned char> bytes(limbs.size() * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(limbs[i / 4] >> (8 * (i % 4)));
    b = BN_lebin2bn(bytes.data(), int(bytes.size()), nullptr);
  }
  if (!b) throw std::bad_alloc();
  return Bn(b);
}

void FromBn(const BIGNUM* b, LimbVector* limbs) {
  const int bytes = BN_num_bytes(b);
  // Rounds up to whole limbs: 5 bytes need (5 + 3) / 4 = 2 limbs. The padding export then fills
  // all 8 bytes, with zeros above the value.
  limbs->assign((size_t(bytes) + 3) / 4, 0);
  if (limbs->empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(limbs->data()), int(limbs->size() * 4));
  } else {
    std::vector<unsigned char> out(limbs->size() * 4);
    BN_bn2lebinpad(b, out.data(), int(out.size()));
    for (size_t i = 0; i < out.size(); ++i) (*limbs)[i / 4] |= uint32_t(out[i]) << (8 * (i % 4));
  }
  TrimLimbs(limbs);
}

Bn NewBn() {
  BIGNUM* b = BN_new();
  if (!b) throw std::bad_alloc();
  return Bn(b);
}

// An operation of BN failed: only when memory runs out.
void Check(int result) {
  if (result != 1) throw std::bad_alloc();
}

// One Miller-Rabin round, where n - 1 = d * 2^s with d odd. A prime n must give base^d = 1, or
// reach n - 1 within s - 1 squarings. For n = 13, d = 3 and s = 2, base 5 gives 125 mod 13 = 8,
// then 64 mod 13 = 12, which is n - 1, so the round passes.
bool MillerRabinRound(const BigInteger& n, const BigInteger& nMinus1, const BigInteger& d, uint32_t s, uint64_t base) {
  BigInteger x;
  BigInteger::ModPow(BigInteger(base), d, n, &x);
  const BigInteger one(1);
  if (x == one || x == nMinus1) return true;
  for (uint32_t i = 1; i < s; ++i) {
    BigInteger::ModMultiply(x, x, n, &x);
    if (x == nMinus1) return true;
    // Reaching 1 without passing n - 1 means that 1 has a square root other than 1 and n - 1,
    // which cannot happen for a prime.
    if (x == one) return false;
  }
  return false;
}

}  // namespace

void BigInteger::Trim() { TrimLimbs(&limbs_); }

BigInteger BigInteger::FromBytes(const uint8_t* bytes, size_t length) {
  BigInteger r;
  r.limbs_.assign((length + 3) / 4, 0);
  // The first byte is the lowest: 01 02 gives 0x0201, or 513. A length that is no multiple of 4
  // leaves the top limb partly zero.
  for (size_t i = 0; i < length; ++i) r.limbs_[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  r.Trim();
  return r;
}

bool BigInteger::FromDecimal(const char* text, BigInteger* out) {
  if (!text || !*text) return false;
  BigInteger r;
  for (const char* p = text; *p; ++p) {
    // Signs, spaces and other characters are refused, and the output is then left as it was. For
    // "42" the value goes from 4 to 4 * 10 + 2.
    if (*p < '0' || *p > '9') return false;
    r = r.MultiplyWord(10);
    r = Add(r, BigInteger(uint64_t(*p - '0')));
  }
  *out = std::move(r);
  return true;
}

bool BigInteger::FromLengthPrefixed(const uint8_t* bytes, size_t length, BigInteger* out, size_t* consumed) {
  size_t i = 0;
  uint64_t count = 0;
  // The length comes first, in base 255 with the highest digit in front, ended by 0xFF, which is
  // why a digit cannot be 255. 01 02 FF means 1 * 255 + 2 = 257. Input without the end mark fails.
  for (;; ++i) {
    if (i >= length) return false;
    if (bytes[i] == 0xFF) break;
    count = count * 255 + bytes[i];
    // A length past the input cannot be honoured; stop before it overflows.
    if (count > length) return false;
  }
  ++i;
  // The count was compared with the whole input, prefix included, so it can still exceed what is
  // left; the number is then cut to the bytes there are. For 03 FF AA BB CC, three bytes are taken
  // and consumed becomes 5.
  const size_t take = std::min<uint64_t>(count, length - i);
  *out = FromBytes(bytes + i, take);
  if (consumed) *consumed = i + take;
  return true;
}

// Gives the shortest form, lowest byte first; zero yields an empty vector.
std::vector<uint8_t> BigInteger::ToBytes() const {
  std::vector<uint8_t> out(limbs_.size() * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(limbs_[i / 4] >> (8 * (i % 4)));
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

void BigInteger::ExportFixed(uint8_t* out, size_t length) const {
  // Fills exactly the given length: a shorter number is padded with zeros at the top, and a longer
  // one loses its high bytes.
  for (size_t i = 0; i < length; ++i) out[i] = i / 4 < limbs_.size() ? uint8_t(limbs_[i / 4] >> (8 * (i % 4))) : 0;
}

std::string BigInteger::ToDecimal() const {
  if (IsZero()) return "0";
  std::string digits;
  BigInteger v = *this;
  while (!v.IsZero()) {
    BigInteger q;
    // Division by ten yields the lowest digit first, so the text is built backwards and reversed
    // at the end.
    digits.push_back(char('0' + v.DivideWord(10, &q)));
    v = std::move(q);
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void BigInteger::SetWord(uint64_t value) {
  limbs_ = {uint32_t(value), uint32_t(value >> 32)};
  Trim();
}

uint32_t BigInteger::BitLength() const {
  if (limbs_.empty()) return 0;
  // The top limb is never zero, which matters because __builtin_clz is undefined for 0. For {0, 1}
  // this is 32 + (32 - 31) = 33.
  return uint32_t(32 * (limbs_.size() - 1) + (32 - __builtin_clz(limbs_.back())));
}

bool BigInteger::TestBit(uint32_t bit) const {
  return bit / 32 < limbs_.size() && (limbs_[bit / 32] >> (bit % 32)) & 1;
}

// The value modulo 2^64; higher limbs are ignored.
uint64_t BigInteger::LowWord() const {
  uint64_t v = limbs_.empty() ? 0 : limbs_[0];
  if (limbs_.size() > 1) v |= uint64_t(limbs_[1]) << 32;
  return v;
}

int BigInteger::Compare(const BigInteger& a, const BigInteger& b) { return CompareLimbs(a.limbs_, b.limbs_); }

BigInteger BigInteger::Add(const BigInteger& a, const BigInteger& b) {
  const LimbVector& x = a.limbs_.size() >= b.limbs_.size() ? a.limbs_ : b.limbs_;
  const LimbVector& y = a.limbs_.size() >= b.limbs_.size() ? b.limbs_ : a.limbs_;
  BigInteger r;
  // One limb more than the longer number takes the last carry: {0xFFFFFFFF} plus {1} gives limb 0
  // with carry 1, so {0, 1}.
  r.limbs_.resize(x.size() + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const uint64_t sum = uint64_t(x[i]) + (i < y.size() ? y[i] : 0) + carry;
    r.limbs_[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  r.limbs_[x.size()] = uint32_t(carry);
  r.Trim();
  return r;
}

bool BigInteger::Subtract(const BigInteger& a, const BigInteger& b, BigInteger* out) {
  // Negative results cannot be represented, so a smaller a is refused and the output stays
  // untouched.
  if (Compare(a, b) < 0) return false;
  BigInteger r;
  r.limbs_.resize(a.limbs_.size());
  int64_t borrow = 0;
  for (size_t i = 0; i < a.limbs_.size(); ++i) {
    // The signed 64-bit difference shows a borrow by its sign, and the cast keeps it modulo 2^32.
    // For {0, 1} minus {1}, the low limb is -1, stored as 0xFFFFFFFF, and the borrow turns the
    // upper limb into 0.
    const int64_t t = int64_t(a.limbs_[i]) - (i < b.limbs_.size() ? int64_t(b.limbs_[i]) : 0) - borrow;
    r.limbs_[i] = uint32_t(t);
    borrow = t < 0 ? 1 : 0;
  }
  r.Trim();
  *out = std::move(r);
  return true;
}

BigInteger BigInteger::Multiply(const BigInteger& a, const BigInteger& b) {
  BigInteger r;
  if (a.IsZero() || b.IsZero()) return r;
  const Bn x = ToBn(a.limbs_), y = ToBn(b.limbs_), product = NewBn();
  Check(BN_mul(product.get(), x.get(), y.get(), Context()));
  FromBn(product.get(), &r.limbs_);
  return r;
}

BigInteger BigInteger::MultiplyWord(uint64_t word) const {
  BigInteger r;
  if (IsZero() || word == 0) return r;
  // The word may have 64 bits, so the final carry can need two limbs.
  r.limbs_.resize(limbs_.size() + 2);
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < limbs_.size(); ++i) {
    // Limb times word plus carry stays below 2^96, so it fits in 128 bits and the next carry fits
    // in 64.
    const unsigned __int128 t = static_cast<unsigned __int128>(limbs_[i]) * word + carry;
    r.limbs_[i] = uint32_t(t);
    carry = t >> 32;
  }
  r.limbs_[limbs_.size()] = uint32_t(carry);
  r.limbs_[limbs_.size() + 1] = uint32_t(carry >> 32);
  r.Trim();
  return r;
}

// Long division from the top limb down. A zero word returns 0 and leaves the quotient alone. For
// {5, 1}, which is 4294967301, divided by 10, the top limb leaves remainder 1, and the low step
// then gives 429496730 with remainder 1.
uint64_t BigInteger::DivideWord(uint64_t word, BigInteger* quotient) const {
  if (word == 0) return 0;
  BigInteger q;
  q.limbs_.resize(limbs_.size());
  unsigned __int128 rem = 0;
  for (size_t i = limbs_.size(); i-- > 0;) {
    rem = (rem << 32) | limbs_[i];
    // The remainder is below the word before each step, so the quotient digit always fits in one
    // limb.
    q.limbs_[i] = uint32_t(rem / word);
    rem %= word;
  }
  q.Trim();
  if (quotient) *quotient = std::move(q);
  return uint64_t(rem);
}

bool BigInteger::Divide(const BigInteger& a, const BigInteger& b, BigInteger* quotient, BigInteger* remainder) {
  if (b.IsZero()) return false;
  BigInteger q, r;
  // A smaller dividend is its own remainder with quotient zero, and a divisor of one limb can use
  // DivideWord; only the rest needs OpenSSL. Either output may be null.
  if (Compare(a, b) < 0) {
    r = a;
  } else if (b.limbs_.size() == 1) {
    r.SetWord(a.DivideWord(b.limbs_[0], &q));
  } else {
    const Bn x = ToBn(a.limbs_), y = ToBn(b.limbs_), bq = NewBn(), br = NewBn();
    Check(BN_div(bq.get(), br.get(), x.get(), y.get(), Context()));
    FromBn(bq.get(), &q.limbs_);
    FromBn(br.get(), &r.limbs_);
  }
  if (quotient) *quotient = std::move(q);
  if (remainder) *remainder = std::move(r);
  return true;
}

BigInteger BigInteger::ShiftLeft(uint32_t bits) const {
  BigInteger r;
  if (IsZero()) return r;
  const size_t whole = bits / 32;
  const uint32_t part = bits % 32;
  r.limbs_.assign(limbs_.size() + whole + 1, 0);
  for (size_t i = 0; i < limbs_.size(); ++i) {
    // The 64-bit value keeps the bits pushed out of the limb, which go into the next one by OR
    // because neighbours share it. Shifting 1 left by 35 gives whole = 1 and part = 3, so {0, 8}.
    const uint64_t v = uint64_t(limbs_[i]) << part;
    r.limbs_[i + whole] |= uint32_t(v);
    r.limbs_[i + whole + 1] |= uint32_t(v >> 32);
  }
  r.Trim();
  return r;
}

BigInteger BigInteger::ShiftRight(uint32_t bits) const {
  BigInteger r;
  const size_t whole = bits / 32;
  const uint32_t part = bits % 32;
  // Shifting out every limb gives zero.
  if (whole >= limbs_.size()) return r;
  r.limbs_.resize(limbs_.size() - whole);
  for (size_t i = 0; i < r.limbs_.size(); ++i) {
    // Two neighbouring limbs are joined and shifted together, which also works for part = 0, where
    // a separate left shift by 32 - part would be undefined on 32 bits.
    uint64_t v = limbs_[i + whole];
    if (i + whole + 1 < limbs_.size()) v |= uint64_t(limbs_[i + whole + 1]) << 32;
    r.limbs_[i] = uint32_t(v >> part);
  }
  r.Trim();
  return r;
}

BigInteger BigInteger::Gcd(BigInteger a, BigInteger b) {
  // The gcd of zero and a number is that number.
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  const Bn x = ToBn(a.limbs_), y = ToBn(b.limbs_), g = NewBn();
  Check(BN_gcd(g.get(), x.get(), y.get(), Context()));
  BigInteger r;
  FromBn(g.get(), &r.limbs_);
  return r;
}

bool BigInteger::ModMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m, BigInteger* out) {
  // There is no remainder modulo zero; this is the one case that returns false, here and in
  // ModPow.
  if (m.IsZero()) return false;
  const Bn x = ToBn(a.limbs_), y = ToBn(b.limbs_), n = ToBn(m.limbs_), r = NewBn();
  Check(BN_mod_mul(r.get(), x.get(), y.get(), n.get(), Context()));
  FromBn(r.get(), &out->limbs_);
  return true;
}

bool BigInteger::ModPow(const BigInteger& base, const BigInteger& exponent, const BigInteger& m, BigInteger* out) {
  if (m.IsZero()) return false;
  const Bn x = ToBn(base.limbs_), e = ToBn(exponent.limbs_), n = ToBn(m.limbs_), r = NewBn();
  Check(BN_mod_exp(r.get(), x.get(), e.get(), n.get(), Context()));
  FromBn(r.get(), &out->limbs_);
  return true;
}

// Cheap tests come first: small values, parity and trial division remove most candidates before a
// modular power is needed. Miller-Rabin rounds and a last Fermat test to base 2 follow. A true
// result means very likely prime, not proven.
bool BigInteger::IsProbablePrime(const BigInteger& n) {
  if (Compare(n, BigInteger(2)) < 0) return false;
  if (n == BigInteger(2)) return true;
  if (!n.IsOdd()) return false;
  for (uint32_t p : SmallPrimes()) {
    if (n == BigInteger(p)) return true;
    if (n.DivideWord(p, nullptr) == 0) return false;
  }
  BigInteger nMinus1;
  Subtract(n, BigInteger(1), &nMinus1);
  uint32_t s = 0;
  while (!nMinus1.TestBit(s)) ++s;
  // Takes the factors of two out of n - 1: for n = 1033, 1032 = 129 * 2^3, so s = 3 and d = 129.
  // The count ends because n - 1 is not zero here.
  const BigInteger d = nMinus1.ShiftRight(s);
  for (uint64_t base : {3, 5, 7, 11, 13, 17}) {
    if (Compare(BigInteger(base), n) >= 0) break;
    if (!MillerRabinRound(n, nMinus1, d, s, base)) return false;
  }
  BigInteger fermat;
  ModPow(BigInteger(2), n, n, &fermat);
  return fermat == BigInteger(2);
}

BigInteger BigInteger::GeneratePrime(uint32_t bits, const BigInteger& random, const BigInteger& e) {
  // From 3 bits up, quarter is even, so subtracting it below keeps the candidate odd.
  if (bits < 3) bits = 3;
  const BigInteger quarter = BigInteger(1).ShiftLeft(bits - 2);
  const BigInteger half = BigInteger(1).ShiftLeft(bits - 1);
  BigInteger limit;
  Subtract(BigInteger(1).ShiftLeft(bits), BigInteger(2), &limit);
  BigInteger candidate;
  Divide(random, quarter, nullptr, &candidate);
  // Sets the two top bits, so the product of two such primes has the full double length. With 8
  // bits and random = 1000: 1000 mod 64 = 40, plus 128 and 64 is 232, made odd as 233.
  candidate = Add(Add(candidate, half), quarter);
  if (!candidate.IsOdd()) candidate = Add(candidate, BigInteger(1));
  const BigInteger one(1), two(2);
  for (;;) {
    // Keeps the search within the bit length: for 8 bits the limit is 254, and 255 falls back to
    // 191, which still has its top bit set.
    if (Compare(candidate, limit) > 0) Subtract(candidate, quarter, &candidate);
    if (IsProbablePrime(candidate)) {
      BigInteger pMinus1;
      Subtract(candidate, one, &pMinus1);
      // An RSA exponent needs an inverse modulo p - 1, hence the gcd of 1. As p - 1 is even, e
      // must be odd for the search to end.
      if (e == one || Gcd(pMinus1, e) == one) return candidate;
    }
    candidate = Add(candidate, two);
  }
}

RsaKey::RsaKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent, size_t exponentLength)
    : modulus_(BigInteger::FromBytes(modulus, modulusLength)),
      exponent_(BigInteger::FromBytes(exponent, exponentLength)) {}

// Raises the buffer, read lowest byte first, to the exponent modulo the modulus and writes the
// result back over it. A zero modulus fails with the buffer unchanged. The length should cover the
// modulus, since ExportFixed drops bytes that do not fit.
bool RsaKey::Apply(uint8_t* buffer, size_t length) const {
  BigInteger result;
  if (!BigInteger::ModPow(BigInteger::FromBytes(buffer, length), exponent_, modulus_, &result)) return false;
  result.ExportFixed(buffer, length);
  return true;
}

}  // namespace Kobrinth
