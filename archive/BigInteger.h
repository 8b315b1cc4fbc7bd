#pragma once
// Multi-precision unsigned integers for the strong signature check: 32-bit
// limbs, least significant first, always trimmed (no zero limb on top; zero
// has no limbs).  Import and export as little-endian bytes, decimal text and
// the length-prefixed byte string; the arithmetic RSA needs (multiply,
// division, greatest common divisor, modular multiplication and
// exponentiation, the heavy ones over OpenSSL's BN); a probable-prime test
// and prime generation for making keys.
//
// Values are plain objects: copy them freely, share none between threads
// while one of them changes it.  Nothing blocks; operations that cannot be
// done (division by zero, a subtraction that would go below zero, malformed
// text) return false and leave the outputs untouched; running out of memory
// throws std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth {

class BigInteger {
 public:
  BigInteger() = default;
  explicit BigInteger(uint64_t value) { SetWord(value); }

  // Little-endian bytes (trailing zero bytes allowed).
  static BigInteger FromBytes(const uint8_t* bytes, size_t length);
  // Decimal digits only (no sign, no spaces); false for empty or bad text.
  static bool FromDecimal(const char* text, BigInteger* out);
  // The length as base-255 digits, most significant first, ended by a 0xFF
  // byte, then at most that many little-endian bytes of the value (fewer
  // when the input ends).  consumed: bytes taken.  False when the input ends
  // before the 0xFF or the length does not fit the input's size.
  static bool FromLengthPrefixed(const uint8_t* bytes, size_t length, BigInteger* out, size_t* consumed);

  // The shortest little-endian form (empty for zero).
  std::vector<uint8_t> ToBytes() const;
  // Exactly length bytes: zero-padded, cut when the value is longer.
  void ExportFixed(uint8_t* out, size_t length) const;
  std::string ToDecimal() const;

  void SetWord(uint64_t value);
  bool IsZero() const { return limbs_.empty(); }
  bool IsOdd() const { return !limbs_.empty() && (limbs_[0] & 1); }
  uint32_t BitLength() const;
  bool TestBit(uint32_t bit) const;
  // The low 64 bits.
  uint64_t LowWord() const;

  // -1, 0, 1.
  static int Compare(const BigInteger& a, const BigInteger& b);

  static BigInteger Add(const BigInteger& a, const BigInteger& b);
  // a - b; false when b > a.
  static bool Subtract(const BigInteger& a, const BigInteger& b, BigInteger* out);
  static BigInteger Multiply(const BigInteger& a, const BigInteger& b);
  BigInteger MultiplyWord(uint64_t word) const;
  // Quotient into quotient (may be null); returns the remainder; word 0:
  // returns 0 and leaves quotient untouched.
  uint64_t DivideWord(uint64_t word, BigInteger* quotient) const;
  // False for a zero divisor; quotient or remainder may be null.
  static bool Divide(const BigInteger& a, const BigInteger& b, BigInteger* quotient, BigInteger* remainder);
  BigInteger ShiftLeft(uint32_t bits) const;
  BigInteger ShiftRight(uint32_t bits) const;

  static BigInteger Gcd(BigInteger a, BigInteger b);
  // (a * b) mod m, (base ^ exponent) mod m; false for m zero.
  static bool ModMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m, BigInteger* out);
  static bool ModPow(const BigInteger& base, const BigInteger& exponent, const BigInteger& m, BigInteger* out);

  // Trial division by the odd primes 3..1021, Miller-Rabin with the bases
  // 3, 5, 7, 11, 13, 17 (those below the number) and 2^n mod n == 2.
  static bool IsProbablePrime(const BigInteger& n);
  // The first probable prime of exactly bits bits (bits >= 3) at or after
  // r mod 2^(bits-2) + 2^(bits-1) + 2^(bits-2), stepping by 2 and wrapping
  // back by 2^(bits-2) past 2^bits - 2, for which e is 1 or gcd(p-1, e) = 1.
  static BigInteger GeneratePrime(uint32_t bits, const BigInteger& random, const BigInteger& e);

  friend bool operator==(const BigInteger& a, const BigInteger& b) { return a.limbs_ == b.limbs_; }
  friend bool operator!=(const BigInteger& a, const BigInteger& b) { return a.limbs_ != b.limbs_; }
  friend bool operator<(const BigInteger& a, const BigInteger& b) { return Compare(a, b) < 0; }

  const std::vector<uint32_t>& Limbs() const { return limbs_; }

 private:
  void Trim();
  std::vector<uint32_t> limbs_;
};

// An RSA key half: a modulus with one exponent, built from little-endian
// byte strings, applied in place to a buffer of the modulus's length.
class RsaKey {
 public:
  RsaKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent, size_t exponentLength);
  // buffer := (buffer as a little-endian integer) ^ exponent mod modulus,
  // written back as length little-endian bytes.  False for a zero modulus.
  bool Apply(uint8_t* buffer, size_t length) const;
  const BigInteger& Modulus() const { return modulus_; }

 private:
  BigInteger modulus_;
  BigInteger exponent_;
};

}  // namespace Kobrinth
