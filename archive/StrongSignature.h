#pragma once
// The strong signature of an archive: a block right after the archive's end,
// "NGIS" followed by an L-byte little-endian RSA signature (L = the key's
// modulus length), over the SHA-1 of the archive's bytes from its base to
// its end plus an optional tail string.
//
// The signed value is L bytes: the SHA-1 digest in bytes 0..19, the filler
// kSignatureFiller in bytes 20..L-2 and kSignatureLastByte in byte L-1.
//
// The public key the plain check uses is a setting
// (KFileSetDefaultSignatureKey).  Its default is this project's TEST key
// (TestSignatureKey.h): its private half lives only in archive/tools/ and is
// never part of the library, so archives signed with it prove nothing
// outside tests.  A product sets its own key at start-up.
//
// Every call may block while the archive is read; any thread may call them.
// A read error ends a check with false: no verdict is given over a part of
// the archive.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "core/SHA1.h"

namespace Kobrinth::Vexpak {

inline constexpr uint8_t kSignatureFiller = 0xBB;
inline constexpr uint8_t kSignatureLastByte = 0x0B;
inline constexpr uint32_t kSignatureTag = 0x5349474E;  // "NGIS" as stored
// Keys longer than this are refused (the check reads L + 4 bytes at once).
inline constexpr uint32_t kMaxSignatureModulusLength = 2048;

// Out results of KFileAuthenticateArchive(Ex).
enum : uint32_t {
  KFILE_SIGNATURE_NOT_CHECKED = 0,
  KFILE_SIGNATURE_INVALID = 1,
  KFILE_SIGNATURE_VALID = 5,
};

// Hashes everything fed to it except the last holdSize bytes, which it
// keeps: after the archive and the signature block were fed, it holds the
// block.
class SignatureHasher {
 public:
  SignatureHasher(uint32_t modulusLength, uint32_t exponentLength);
  void Feed(const uint8_t* data, size_t length);
  void FeedString(const char* text);
  // Valid when exactly the hold size is held, it starts with the tag and
  // the signature opens (public key) to the signed value of the digest.
  bool Verify(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength);

  uint32_t HeldCount() const { return heldCount_; }

 private:
  static uint32_t Get32Tag(const uint8_t* p);
  uint32_t modulusLength_;
  uint32_t exponentLength_;
  uint32_t heldCount_ = 0;
  uint32_t holdSize_;
  std::vector<uint8_t> held_;
  Kobrinth::SHA1::Context sha_;
};

// An archive's key record (KFileSetArchiveSignatureKey); its buffers are
// zeroed before they are freed.
struct SignatureKey {
  std::vector<uint8_t> exponent;
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> privateExponent;
  std::string name;
};
void DestroySignatureKey(SignatureKey* key);

// The signed value of a digest: length bytes.
void BuildSignedValue(const uint8_t digest[20], uint8_t* out, uint32_t length);

// The buffer's last L + 4 bytes are its signature block over the rest.
bool VerifyBufferSignature(const void* data, uint64_t length, const uint8_t* modulus, uint32_t modulusLength,
                           const uint8_t* exponent, uint32_t exponentLength);
// The L + 4 byte block "NGIS" + signature for the digest, signed with the
// private exponent (little-endian bytes) of the modulus; empty when the key
// is unusable.
bool SignDigest(const uint8_t digest[20], uint32_t modulusLength, const uint8_t* modulus,
                const uint8_t* privateExponent, uint32_t privateExponentLength, std::vector<uint8_t>* out);

// For the package extractor: true only when the open archive carries a
// strong signature that is valid for this public key (little-endian modulus
// and exponent); a missing or bad signature, an unreadable byte, a bad
// handle, an archive with pending changes or without a file: false.  With a
// null modulus the default key (KFileSetDefaultSignatureKey) is used.
bool VerifyArchiveStrongSignature(HKARCHIVE archive, const uint8_t* modulus, uint32_t modulusLength,
                                  const uint8_t* exponent, uint32_t exponentLength);

}  // namespace Kobrinth::Vexpak

// Checks the strong signature with the given key (both parts null: the
// default key) and tail; out result (may be null): 0 not checked, 1 present
// but not valid, 5 valid.
bool KFileAuthenticateArchiveEx(HKARCHIVE handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* tail);
// With the default key and no tail; every failure ends as
// KFileAuthenticateArchiveCrypto's.
bool KFileAuthenticateArchive(HKARCHIVE handle, uint32_t* result);
// Always false: out result 0, last error 1244 and a report.
bool KFileAuthenticateArchiveCrypto(HKARCHIVE handle, uint32_t* result);
// Stores a key record on the archive (made when absent); the check does not
// read it.
bool KFileSetArchiveSignatureKey(HKARCHIVE handle, const uint8_t* exponent, uint32_t exponentLength,
                                 const uint8_t* modulus, uint32_t modulusLength, const uint8_t* privateExponent,
                                 uint32_t privateExponentLength, const char* name);

// The default public key of the check: a modulus of 1..2048 bytes whose top
// byte is not zero and an exponent of 1..8 bytes, little-endian.  False (key
// unchanged) otherwise.
bool KFileSetDefaultSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                 uint32_t exponentLength);
// Copies of the current default key.
void KFileGetDefaultSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent);
// Puts the built-in test key back.
void KFileResetDefaultSignatureKey();
