/*
 * Checks and creates RSA signatures over SHA-1 digests, and keeps the process-wide default key.
 * SignatureHasher takes data in pieces of varying size and withholds the newest bytes, because the
 * signature block ends the stream and must not be part of its own digest.
 * KFileAuthenticateArchiveEx feeds it the archive bytes, then the optional tail, then the block
 * stored after the archive; that order decides the digest. SignDigest produces the same block that
 * Verify opens, with BuildSignedValue defining the padded value for both.
 */
#include "archive/StrongSignature.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/BigInteger.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "archive/TestSignatureKey.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kReadPiece = 65536;

// The mutex covers both vectors together, so a reader never pairs the modulus of one key with the
// exponent of another.
struct DefaultKey {
  std::mutex mutex;
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
};

// Built once on first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
DefaultKey& GetDefaultKey() {
  static DefaultKey* key = [] {
    auto* k = new DefaultKey;
    k->modulus.assign(kTestSignatureModulus, kTestSignatureModulus + sizeof kTestSignatureModulus);
    k->exponent.assign(kTestSignatureExponent, kTestSignatureExponent + sizeof kTestSignatureExponent);
    return k;
  }();
  return *key;
}

// explicit_bzero is used because a plain memset before a release may be optimised away. Swapping
// with an empty vector also gives up the storage, which clear() would keep.
void Wipe(std::vector<uint8_t>* bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  std::vector<uint8_t>().swap(*bytes);
}

// The lower limit of 21 bytes leaves room for the 20-byte digest and the closing byte of
// BuildSignedValue.
bool UsableKey(uint32_t modulusLength, uint32_t exponentLength) {
  return modulusLength >= 21 && modulusLength <= kMaxSignatureModulusLength && exponentLength >= 1 &&
         exponentLength <= kMaxSignatureModulusLength;
}

// Reads exactly count bytes at the header-relative position.
bool ReadExact(Archive* a, uint8_t* buffer, uint64_t position, uint32_t count) {
  uint32_t got = 0;
  return KFileReadFileAt(a->file, buffer, position, count, &got) && got == count;
}

}  // namespace

// The hold area fits the four-byte tag plus a signature as long as the modulus, such as 260 bytes
// for a 256-byte modulus. The exponent length is stored only for comparison in Verify.
SignatureHasher::SignatureHasher(uint32_t modulusLength, uint32_t exponentLength)
    : modulusLength_(modulusLength),
      exponentLength_(exponentLength),
      holdSize_(modulusLength + 4),
      held_(modulusLength + 4) {
  Kobrinth::SHA1::Init(&sha_);
}

// Keeps the newest holdSize_ bytes in held_ and hashes whatever they push out, so the digest does
// not depend on how the data was split. With a hold of 260, 200 bytes held and 100 arriving, the
// oldest 40 are hashed and 260 remain.
void SignatureHasher::Feed(const uint8_t* data, size_t n) {
  if (n < holdSize_) {
    if (heldCount_ + n > holdSize_) {
      const uint32_t drop = uint32_t(heldCount_ + n - holdSize_);
      Kobrinth::SHA1::Update(&sha_, held_.data(), drop);
      memmove(held_.data(), held_.data() + drop, heldCount_ - drop);
      heldCount_ -= drop;
    }
    memcpy(held_.data() + heldCount_, data, n);
    heldCount_ += uint32_t(n);
    return;
  }
  // The held bytes are older than the new data, so they must be hashed first. A piece of exactly
  // holdSize_ bytes adds nothing itself and just replaces them.
  Kobrinth::SHA1::Update(&sha_, held_.data(), heldCount_);
  Kobrinth::SHA1::Update(&sha_, data, n - holdSize_);
  memcpy(held_.data(), data + (n - holdSize_), holdSize_);
  heldCount_ = holdSize_;
}

// The terminating NUL is not fed, and an empty string changes the digest no more than null does.
void SignatureHasher::FeedString(const char* text) {
  if (text) Feed(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

// Writes the digest first, then filler, then the closing byte. A length of 256 gives 20 + 235 + 1
// bytes; below 21 the digest would overwrite the closing byte.
void BuildSignedValue(const uint8_t digest[20], uint8_t* out, uint32_t length) {
  memset(out, kSignatureFiller, length);
  out[length - 1] = kSignatureLastByte;
  memcpy(out, digest, std::min<uint32_t>(20, length));
}

// Needs a full hold area beginning with the tag, so fewer than modulusLength + 4 bytes fed can
// never verify. It finalises the SHA-1 state, which makes it the last call on a hasher.
bool SignatureHasher::Verify(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                             uint32_t exponentLength) {
  if (modulusLength != modulusLength_ || exponentLength != exponentLength_ || heldCount_ != holdSize_ ||
      Get32Tag(held_.data()) != kSignatureTag)
    return false;
  uint8_t digest[20];
  Kobrinth::SHA1::Final(&sha_, digest);
  std::vector<uint8_t> expected(modulusLength), opened(held_.begin() + 4, held_.end());
  BuildSignedValue(digest, expected.data(), modulusLength);
  RsaKey key(modulus, modulusLength, exponent, exponentLength);
  // A signature not below the modulus is not one this key made.
  if (!(BigInteger::FromBytes(opened.data(), opened.size()) < key.Modulus())) return false;
  if (!key.Apply(opened.data(), opened.size())) return false;
  // The whole value is compared, filler and closing byte included, so a matching digest alone is
  // not enough.
  return opened == expected;
}

// Assembles the tag low byte first on any host: the bytes N, G, I, S written by SignDigest read as
// 0x5349474E.
uint32_t SignatureHasher::Get32Tag(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void DestroySignatureKey(SignatureKey* key) {
  if (!key) return;
  Wipe(&key->exponent);
  Wipe(&key->modulus);
  Wipe(&key->privateExponent);
  if (!key->name.empty()) explicit_bzero(key->name.data(), key->name.size());
  delete key;
}

// data must already end with the tag and signature; everything before those modulusLength + 4
// bytes is what gets hashed.
bool VerifyBufferSignature(const void* data, uint64_t length, const uint8_t* modulus, uint32_t modulusLength,
                           const uint8_t* exponent, uint32_t exponentLength) {
  if (!data || !modulus || !exponent || !UsableKey(modulusLength, exponentLength)) return false;
  if (length < uint64_t(modulusLength) + 4) return false;
  SignatureHasher hasher(modulusLength, exponentLength);
  hasher.Feed(static_cast<const uint8_t*>(data), size_t(length));
  return hasher.Verify(modulus, modulusLength, exponent, exponentLength);
}

// Produces modulusLength + 4 bytes, ready to be appended to the signed data. *out is changed only
// on success.
bool SignDigest(const uint8_t digest[20], uint32_t modulusLength, const uint8_t* modulus,
                const uint8_t* privateExponent, uint32_t privateExponentLength, std::vector<uint8_t>* out) {
  if (!digest || !modulus || !privateExponent || !out || !UsableKey(modulusLength, privateExponentLength)) return false;
  std::vector<uint8_t> value(modulusLength);
  BuildSignedValue(digest, value.data(), modulusLength);
  RsaKey key(modulus, modulusLength, privateExponent, privateExponentLength);
  // RSA works modulo the key, so a value at or above the modulus could not be recovered by the
  // verifier.
  if (!(BigInteger::FromBytes(value.data(), value.size()) < key.Modulus())) return false;
  if (!key.Apply(value.data(), value.size())) return false;
  out->assign({'N', 'G', 'I', 'S'});
  out->insert(out->end(), value.begin(), value.end());
  return true;
}

bool VerifyArchiveStrongSignature(HKARCHIVE archive, const uint8_t* modulus, uint32_t modulusLength,
                                  const uint8_t* exponent, uint32_t exponentLength) {
  uint32_t result = KFILE_SIGNATURE_NOT_CHECKED;
  const bool ok =
      KFileAuthenticateArchiveEx(archive, &result, modulus, modulusLength, exponent, exponentLength, nullptr);
  return ok && result == KFILE_SIGNATURE_VALID;
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

bool KFileAuthenticateArchiveEx(HKARCHIVE handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* tail) {
  std::vector<uint8_t> keyModulus, keyExponent;
  // The default key applies only when both parts are missing. A modulus without an exponent, or
  // the reverse, is an invalid parameter, so a half-given key is never completed from the default
  // one.
  if ((!modulus || !modulusLength) && (!exponent || !exponentLength)) {
    KFileGetDefaultSignatureKey(&keyModulus, &keyExponent);
  } else {
    if (!modulus || !exponent || !UsableKey(modulusLength, exponentLength)) {
      if (result) *result = KFILE_SIGNATURE_NOT_CHECKED;
      Fail(KFILE_ERROR_INVALID_PARAMETER, "KFileAuthenticateArchiveEx - KFILE_ERROR_INVALID_PARAMETER");
      return false;
    }
    keyModulus.assign(modulus, modulus + modulusLength);
    keyExponent.assign(exponent, exponent + exponentLength);
  }
  const uint32_t L = uint32_t(keyModulus.size());
  if (result) *result = KFILE_SIGNATURE_NOT_CHECKED;

  // Taken after the key checks, so an unusable key is reported even when the handle is bad too.
  ArchiveLock lock(handle);
  Archive* a = lock.Get();
  if (!a || !a->file || a->flushCallback) return false;

  SignatureHasher hasher(L, uint32_t(keyExponent.size()));
  std::vector<uint8_t> buffer(kReadPiece);
  const uint64_t end = a->archiveEnd;
  // p counts in data file positions while ReadExact wants header-relative ones, hence the
  // subtraction of archiveBase. An archive of 200000 bytes is read as three pieces of 65536 and
  // one of 3392.
  for (uint64_t p = a->archiveBase; p < end;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(end - p, kReadPiece));
    // Every byte of the signed range must be read: a failed read gives no verdict.
    if (!ReadExact(a, buffer.data(), p - a->archiveBase, n)) {
      Fail(KFILE_ERROR_FILE_IO_ERROR, "KFileAuthenticateArchiveEx - KFILE_ERROR_FILE_IO_ERROR - %s", a->name);
      return false;
    }
    hasher.Feed(buffer.data(), n);
    p += n;
  }
  // The tail is part of the digest but not of the archive, so the signer must have hashed the same
  // text after the archive bytes.
  hasher.FeedString(tail);
  std::vector<uint8_t> block(L + 4);
  // The block starts right at archiveEnd. An archive without one fails here with
  // KFILE_SIGNATURE_NOT_CHECKED, which keeps it distinct from KFILE_SIGNATURE_INVALID.
  if (!ReadExact(a, block.data(), end - a->archiveBase, L + 4)) return false;
  // Exactly fills the hold area, which pushes the last archive and tail bytes into the digest.
  hasher.Feed(block.data(), block.size());
  if (!hasher.Verify(keyModulus.data(), L, keyExponent.data(), uint32_t(keyExponent.size()))) {
    if (result) *result = KFILE_SIGNATURE_INVALID;
    Fail(KFILE_ERROR_NOT_AUTHENTICATED, "KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED");
    return false;
  }
  if (result) *result = KFILE_SIGNATURE_VALID;
  return true;
}

bool KFileAuthenticateArchiveCrypto(HKARCHIVE, uint32_t* result) {
  if (result) *result = KFILE_SIGNATURE_NOT_CHECKED;
  Fail(KFILE_ERROR_NOT_AUTHENTICATED, "KFileAuthenticateArchiveCrypto - KFILE_ERROR_NOT_AUTHENTICATED");
  return false;
}

// After a failed strong check the second call writes last, so *result ends as
// KFILE_SIGNATURE_NOT_CHECKED; KFileAuthenticateArchiveEx gives the finer answer.
bool KFileAuthenticateArchive(HKARCHIVE handle, uint32_t* result) {
  if (KFileAuthenticateArchiveEx(handle, result, nullptr, 0, nullptr, 0, nullptr)) return true;
  KFileAuthenticateArchiveCrypto(handle, result);
  return false;
}

// Takes the exponent before the modulus, unlike the other key functions here. A null or
// zero-length part leaves that part empty, and lengths are not checked at this point.
bool KFileSetArchiveSignatureKey(HKARCHIVE handle, const uint8_t* exponent, uint32_t exponentLength,
                                 const uint8_t* modulus, uint32_t modulusLength, const uint8_t* privateExponent,
                                 uint32_t privateExponentLength, const char* name) {
  ArchiveLock lock(handle);
  Archive* a = lock.Get();
  if (!a) return false;
  if (!a->signatureKey) a->signatureKey = new SignatureKey;
  SignatureKey* key = a->signatureKey;
  auto copy = [](std::vector<uint8_t>* to, const uint8_t* from, uint32_t n) {
    // Old bytes are wiped before the new ones are copied, so the inputs must not point into the
    // key being replaced.
    Wipe(to);
    if (from && n) to->assign(from, from + n);
  };
  copy(&key->exponent, exponent, exponentLength);
  copy(&key->modulus, modulus, modulusLength);
  copy(&key->privateExponent, privateExponent, privateExponentLength);
  if (!key->name.empty()) explicit_bzero(key->name.data(), key->name.size());
  key->name = name ? name : "";
  return true;
}

// Stricter than UsableKey: the exponent may have at most 8 bytes and the modulus may not end in a
// zero byte. A refused key leaves the current default in place.
bool KFileSetDefaultSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                 uint32_t exponentLength) {
  if (!modulus || !exponent || modulusLength < 21 || modulusLength > kMaxSignatureModulusLength ||
      modulus[modulusLength - 1] == 0 || exponentLength < 1 || exponentLength > 8)
    return false;
  DefaultKey& key = GetDefaultKey();
  std::lock_guard<std::mutex> guard(key.mutex);
  key.modulus.assign(modulus, modulus + modulusLength);
  key.exponent.assign(exponent, exponent + exponentLength);
  return true;
}

// Hands out copies made under the mutex, so a later change of the default does not disturb a check
// in progress.
void KFileGetDefaultSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent) {
  DefaultKey& key = GetDefaultKey();
  std::lock_guard<std::mutex> guard(key.mutex);
  if (modulus) *modulus = key.modulus;
  if (exponent) *exponent = key.exponent;
}

void KFileResetDefaultSignatureKey() {
  KFileSetDefaultSignatureKey(kTestSignatureModulus, sizeof kTestSignatureModulus, kTestSignatureExponent,
                              sizeof kTestSignatureExponent);
}
