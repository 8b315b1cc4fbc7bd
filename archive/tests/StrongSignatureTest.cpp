// The strong signature: sign (test key, tools/) and verify, the hasher's
// hold, a missing block, a one-byte change anywhere in the signed range or
// the block, a read error, tails, the key settings and the archive's key
// record.
#include "archive/StrongSignature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <unistd.h>

#include <fstream>

#include "archive/BigInteger.h"
#include "archive/GlobalState.h"
#include "archive/TestSignatureKey.h"
#include "archive/tests/WriteTestSupport.h"
#include "archive/tools/ArchiveSigning.h"
#include "core/SHA1.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;
using Kobrinth::BigInteger;

// Archives are written to disk, signed in place with the test key and reopened, and the verdict of
// the KFile authentication calls is compared with that of VerifyArchiveStrongSignature. The file's
// signature block follows the archive end and takes 260 bytes, a 4-byte tag and a 256-byte
// signature. The calls tell a missing or unreadable signature (NOT_CHECKED) from a wrong one
// (INVALID), while the verifier returns false for both. Two further tests need no archive: one
// signs a memory buffer with a generated key and one feeds the hasher directly. The default key is
// shared state, so the fixture resets it after each test.
ToolkitArchive Sample(uint32_t userData = 0) {
  ToolkitArchive a;
  a.version = 3;
  a.userDataSize = userData;
  a.files = {File("a.txt", std::string(70000, 'a')), File("dir\\b.txt", "beta")};
  return a;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class StrongSignatureTest : public ArchiveTest {
 protected:
  void TearDown() override {
    ArchiveTest::TearDown();
    // The default key is set without an archive handle and outlives the test that changed it.
    // Resetting it here works even when a fatal assertion leaves that test early.
    KFileResetDefaultSignatureKey();
  }
  // Writes and signs the sample; returns its path.
  std::string Signed(const ToolkitArchive& archive, const char* tail = nullptr, const std::string& name = "s.vxp") {
    const std::string path = Path(name);
    WriteArchive(archive, path);
    std::string error;
    // A failed signing is recorded but does not stop the helper, so the caller still gets a path
    // and will fail again at its own check. The tail used here has to be passed to Check as well.
    EXPECT_TRUE(Tools::SignArchiveFile(path.c_str(), Tools::TestSigningKey(), tail, &error)) << error;
    return path;
  }
  // Authenticates with the default key, which the null pointers and zero lengths select, and
  // checks that the call returns true exactly when the verdict is VALID. Starting from 99 exposes
  // a call that leaves the verdict unwritten.
  uint32_t Check(HKARCHIVE h, const char* tail = nullptr, bool* ok = nullptr) {
    uint32_t result = 99;
    const bool r = KFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, tail);
    if (ok) *ok = r;
    EXPECT_EQ(r, result == KFILE_SIGNATURE_VALID);
    return result;
  }
};

TEST_F(StrongSignatureTest, SignedArchiveVerifiesWithTheTestKey) {
  for (uint32_t userData : {0u, 600u}) {
    SCOPED_TRACE(userData);
    // The handle of the first pass is still open during the second, so the two passes use separate
    // files, u0.vxp and u600.vxp.
    const std::string path = Signed(Sample(userData), nullptr, "u" + std::to_string(userData) + ".vxp");
    HKARCHIVE h = OpenPath(path);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Check(h), KFILE_SIGNATURE_VALID);
    uint32_t result = 0;
    EXPECT_TRUE(KFileAuthenticateArchive(h, &result));
    EXPECT_EQ(result, KFILE_SIGNATURE_VALID);
    EXPECT_TRUE(VerifyArchiveStrongSignature(h, kTestSignatureModulus, 256, kTestSignatureExponent, 4));
    EXPECT_TRUE(VerifyArchiveStrongSignature(h, nullptr, 0, nullptr, 0));
  }
}

TEST_F(StrongSignatureTest, MissingBlockIsNotChecked) {
  WriteArchive(Sample(), Path("plain.vxp"));
  HKARCHIVE h = OpenPath(Path("plain.vxp"));
  ASSERT_NE(h, 0u);
  // ok and the later result start with values the calls must overwrite, so an untouched output
  // cannot pass.
  bool ok = true;
  EXPECT_EQ(Check(h, nullptr, &ok), KFILE_SIGNATURE_NOT_CHECKED);
  EXPECT_FALSE(ok);
  uint32_t result = 7;
  EXPECT_FALSE(KFileAuthenticateArchive(h, &result));
  EXPECT_EQ(result, KFILE_SIGNATURE_NOT_CHECKED);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(HasReport("KFileAuthenticateArchiveCrypto - KFILE_ERROR_NOT_AUTHENTICATED"));
  EXPECT_FALSE(VerifyArchiveStrongSignature(h, nullptr, 0, nullptr, 0));
}

TEST_F(StrongSignatureTest, OneChangedByteAnywhereMakesItInvalid) {
  const std::string path = Signed(Sample(512));
  const std::vector<uint8_t> good = ReadAll(path);
  HKARCHIVE probe = OpenPath(path);
  ASSERT_NE(probe, 0u);
  Archive* a = GetArchivePtr(probe, false);
  // The bounds are copied out because the Archive belongs to the probe handle, which is closed
  // before the file is rewritten.
  const uint64_t base = a->archiveBase, end = a->archiveEnd, headerSize = a->header.headerSize;
  KFileCloseArchive(probe);
  Forget(probe);
  // 260 is the 4-byte tag plus the 256 bytes of a signature as long as the modulus.
  ASSERT_EQ(good.size(), end + 260);
  // The list covers the first two bytes after the header, the middle and last byte of the archive,
  // then the first tag byte, the first signature byte and the last one, at end + 259. Each damaged
  // copy must still open, or the assertion in the loop ends the test.
  const uint64_t positions[] = {base + headerSize,
                                base + headerSize + 1,
                                (base + end) / 2,
                                end - 1,
                                end,  // the tag
                                end + 4,
                                end + 259};
  for (uint64_t at : positions) {
    SCOPED_TRACE(at);
    // Starting from the good bytes again keeps the damage to one bit per pass.
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x01;
    WriteAll(path, bad);
    HKARCHIVE h = OpenPath(path);
    ASSERT_NE(h, 0u);
    // Cleared so that the error left by the previous pass cannot satisfy the check below.
    KFileSetLastError(0);
    // This holds for a damaged tag too: bytes standing where the block belongs give INVALID,
    // whereas an archive with nothing there gives NOT_CHECKED.
    EXPECT_EQ(Check(h), KFILE_SIGNATURE_INVALID);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
    EXPECT_FALSE(VerifyArchiveStrongSignature(h, nullptr, 0, nullptr, 0));
    KFileCloseArchive(h);
    Forget(h);
  }
  EXPECT_TRUE(HasReport("KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED"));
}

TEST_F(StrongSignatureTest, ReadErrorGivesNoVerdict) {
  const std::string path = Signed(Sample());
  HKARCHIVE h = OpenPath(path);
  ASSERT_NE(h, 0u);
  // The file loses its second half after the open: the signed range cannot
  // be read whole, so there is no verdict over the part that can.
  ASSERT_EQ(truncate(path.c_str(), 40000), 0);
  bool ok = true;
  EXPECT_EQ(Check(h, nullptr, &ok), KFILE_SIGNATURE_NOT_CHECKED);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(VerifyArchiveStrongSignature(h, nullptr, 0, nullptr, 0));
}

TEST_F(StrongSignatureTest, TailIsPartOfTheDigest) {
  const std::string path = Signed(Sample(), "product-1.2");
  HKARCHIVE h = OpenPath(path);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Check(h, "product-1.2"), KFILE_SIGNATURE_VALID);
  // A wrong or absent tail changes the digest, so it looks the same as damaged content: INVALID,
  // with no hint that the tail is to blame.
  EXPECT_EQ(Check(h, "product-1.3"), KFILE_SIGNATURE_INVALID);
  EXPECT_EQ(Check(h), KFILE_SIGNATURE_INVALID);
}

TEST_F(StrongSignatureTest, RefusedBeforeReading) {
  uint32_t result = 9;
  EXPECT_FALSE(KFileAuthenticateArchiveEx(0x1234500, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, KFILE_SIGNATURE_NOT_CHECKED);
  // Pending changes: nothing is read.
  HKARCHIVE w = CreateArchive(Path("new.vxp"));
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(Put(w, "x.txt", Content(100, 1), 0));
  // Set again because the refused handle above already left NOT_CHECKED in result.
  result = 9;
  EXPECT_FALSE(KFileAuthenticateArchiveEx(w, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, KFILE_SIGNATURE_NOT_CHECKED);
  EXPECT_TRUE(KFileCloseArchive(w));
  // Half a key is refused.
  WriteArchive(Sample(), Path("p.vxp"));
  HKARCHIVE h = OpenPath(Path("p.vxp"));
  ASSERT_NE(h, 0u);
  // This archive has no signature block, yet the error is INVALID_PARAMETER and not
  // NOT_AUTHENTICATED, so the incomplete key is what gets reported.
  EXPECT_FALSE(KFileAuthenticateArchiveEx(h, &result, kTestSignatureModulus, 256, nullptr, 0, nullptr));
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
}

TEST_F(StrongSignatureTest, DefaultKeyIsASetting) {
  const std::string path = Signed(Sample());
  HKARCHIVE h = OpenPath(path);
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> modulus, exponent;
  KFileGetDefaultSignatureKey(&modulus, &exponent);
  EXPECT_EQ(modulus, std::vector<uint8_t>(kTestSignatureModulus, kTestSignatureModulus + 256));
  EXPECT_EQ(exponent, std::vector<uint8_t>(kTestSignatureExponent, kTestSignatureExponent + 4));
  std::vector<uint8_t> other = modulus;
  // Key bytes run from lowest to highest, so index 0 holds the low bits; flipping bit 1 leaves bit
  // 0 set.
  other[0] ^= 2;  // still odd, a different key
  ASSERT_TRUE(KFileSetDefaultSignatureKey(other.data(), 256, exponent.data(), 4));
  EXPECT_EQ(Check(h), KFILE_SIGNATURE_INVALID);
  // A key passed in the call takes precedence over the default, which is now a different one.
  EXPECT_TRUE(VerifyArchiveStrongSignature(h, kTestSignatureModulus, 256, kTestSignatureExponent, 4));
  // Unusable keys are refused and change nothing.
  std::vector<uint8_t> topZero = modulus;
  // Index 255 is the most significant byte, so this modulus no longer fills its stated 256 bytes.
  // The next two calls try a modulus of 10 bytes and an empty exponent.
  topZero[255] = 0;
  EXPECT_FALSE(KFileSetDefaultSignatureKey(topZero.data(), 256, exponent.data(), 4));
  EXPECT_FALSE(KFileSetDefaultSignatureKey(modulus.data(), 10, exponent.data(), 4));
  EXPECT_FALSE(KFileSetDefaultSignatureKey(modulus.data(), 256, exponent.data(), 0));
  KFileResetDefaultSignatureKey();
  EXPECT_EQ(Check(h), KFILE_SIGNATURE_VALID);
}

// A key made here: two generated primes, the private exponent from
// OpenSSL's modular inverse (oracle only).
TEST_F(StrongSignatureTest, GeneratedKeySignsAndVerifiesBuffers) {
  const BigInteger e(65537);
  const BigInteger p = BigInteger::GeneratePrime(512, BigInteger(0x1234567890ABCDEFull).ShiftLeft(440), e);
  const BigInteger q = BigInteger::GeneratePrime(512, BigInteger(0xFEDCBA0987654321ull).ShiftLeft(430), e);
  const BigInteger n = BigInteger::Multiply(p, q);
  // The product of two 512-bit primes has 1023 or 1024 bits; with 1024 the modulus fills its 128
  // bytes up to the top bit.
  ASSERT_EQ(n.BitLength(), 1024u);
  BigInteger p1, q1;
  BigInteger::Subtract(p, BigInteger(1), &p1);
  BigInteger::Subtract(q, BigInteger(1), &q1);
  const std::vector<uint8_t> phiBytes = BigInteger::Multiply(p1, q1).ToBytes();
  BIGNUM* phi = BN_lebin2bn(phiBytes.data(), int(phiBytes.size()), nullptr);
  BIGNUM* E = BN_new();
  BN_set_word(E, 65537);
  BN_CTX* ctx = BN_CTX_new();
  // The private exponent is the inverse of e modulo (p-1)(q-1). It exists only if e shares no
  // factor with that product; otherwise OpenSSL returns null and the assertion below stops the
  // test.
  BIGNUM* d = BN_mod_inverse(nullptr, E, phi, ctx);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> dBytes(128);
  // Padding gives the fixed 128-byte width passed to SignDigest, even when the number itself is
  // shorter.
  BN_bn2lebinpad(d, dBytes.data(), 128);
  BN_free(d);
  BN_free(E);
  BN_free(phi);
  BN_CTX_free(ctx);

  std::vector<uint8_t> modulus(128);
  n.ExportFixed(modulus.data(), 128);
  // Lowest byte first: 1 + 0 * 256 + 1 * 65536 = 65537, the same e as above.
  const uint8_t exponent[] = {0x01, 0x00, 0x01};
  const std::string message = "content that is signed";
  uint8_t digest[20];
  Kobrinth::SHA1::Digest(digest, message.data(), message.size());
  std::vector<uint8_t> block;
  ASSERT_TRUE(SignDigest(digest, 128, modulus.data(), dBytes.data(), 128, &block));
  ASSERT_EQ(block.size(), 132u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "NGIS");
  std::vector<uint8_t> buffer(message.begin(), message.end());
  buffer.insert(buffer.end(), block.begin(), block.end());
  EXPECT_TRUE(VerifyBufferSignature(buffer.data(), buffer.size(), modulus.data(), 128, exponent, 3));
  // The message has 22 bytes and the block 132, so the buffer has 154. The positions are 0 and 21,
  // the ends of the message, 22, the first tag byte, and 153, the last signature byte.
  for (size_t at : {size_t(0), message.size() - 1, message.size(), buffer.size() - 1}) {
    std::vector<uint8_t> bad = buffer;
    bad[at] ^= 0x80;
    EXPECT_FALSE(VerifyBufferSignature(bad.data(), bad.size(), modulus.data(), 128, exponent, 3)) << at;
  }
  // 100 bytes cannot hold even the 132-byte block, so the length has to be checked before the
  // block is looked for.
  EXPECT_FALSE(VerifyBufferSignature(buffer.data(), 100, modulus.data(), 128, exponent, 3));
  // A 256-byte key calls for a 260-byte block, more than the whole 154-byte buffer.
  EXPECT_FALSE(
      VerifyBufferSignature(buffer.data(), buffer.size(), kTestSignatureModulus, 256, kTestSignatureExponent, 4));
}

TEST_F(StrongSignatureTest, HasherHoldsTheLastBytesWhateverThePieces) {
  // The same stream in different piece sizes: the same held block and digest.
  std::vector<uint8_t> stream(3000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7);
  const uint8_t mod[21] = {1};
  const uint8_t exp[1] = {1};
  // The hasher must hold back 25 bytes, the 21 of the signature and the 4 of the tag, since it
  // cannot know where the stream ends. Pieces of 24, 25 and 26 bytes fall just below, on and just
  // above that limit.
  for (size_t piece : {size_t(1), size_t(7), size_t(24), size_t(25), size_t(26), size_t(1000), size_t(3000)}) {
    SignatureHasher h(21, 1);
    for (size_t at = 0; at < stream.size(); at += piece)
      h.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    EXPECT_EQ(h.HeldCount(), 25u) << piece;
    EXPECT_FALSE(h.Verify(mod, 21, exp, 1));  // no tag
  }
}

TEST_F(StrongSignatureTest, KeyRecordNeverFailsTheClose) {
  WriteArchive(Sample(), Path("k.vxp"));
  HKARCHIVE h = OpenPath(Path("k.vxp"));
  ASSERT_NE(h, 0u);
  const uint8_t secret[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(KFileSetArchiveSignatureKey(h, kTestSignatureExponent, 4, kTestSignatureModulus, 256, secret, 8, "k"));
  // The second call replaces the whole record: without a private exponent it must leave the stored
  // one empty, so the secret from the first call does not linger.
  EXPECT_TRUE(
      KFileSetArchiveSignatureKey(h, kTestSignatureExponent, 4, kTestSignatureModulus, 256, nullptr, 0, nullptr));
  Archive* a = GetArchivePtr(h, false);
  ASSERT_NE(a->signatureKey, nullptr);
  EXPECT_TRUE(a->signatureKey->privateExponent.empty());
  EXPECT_EQ(a->signatureKey->modulus.size(), 256u);
  EXPECT_TRUE(KFileCloseArchive(h));
  Forget(h);
  // Once closed, the handle is refused and can no longer take a key record.
  EXPECT_FALSE(KFileSetArchiveSignatureKey(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr));
}

}  // namespace
