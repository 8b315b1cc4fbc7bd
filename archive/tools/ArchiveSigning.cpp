/*
 * Signs an archive file in place by writing a signature block right after its end. SignArchiveFile
 * asks the library's reader where the archive begins and ends, hashes that range and the tail
 * through DigestArchiveRange, signs the digest with the caller's key and writes the block. Hashing
 * must use the reader's own bounds, because a digest over other bytes would not match at the
 * check. TestSigningKey only supplies one possible key.
 */
#include "archive/tools/ArchiveSigning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "archive/ArchiveOpen.h"
#include "archive/GlobalState.h"
#include "archive/StrongSignature.h"
#include "archive/TestSignatureKey.h"
#include "archive/tools/TestSigningKey.h"
#include "core/SHA1.h"

namespace Kobrinth::Vexpak::Tools {

SigningKey TestSigningKey() {
  SigningKey key;
  key.modulus.assign(kTestSignatureModulus, kTestSignatureModulus + sizeof kTestSignatureModulus);
  key.privateExponent.assign(kTestSigningPrivateExponent,
                             kTestSigningPrivateExponent + sizeof kTestSigningPrivateExponent);
  return key;
}

bool DigestArchiveRange(const char* path, uint64_t base, uint64_t end, const char* tail, uint8_t digest[20]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Kobrinth::SHA1::Context sha;
  Kobrinth::SHA1::Init(&sha);
  std::vector<uint8_t> buffer(65536);
  bool ok = true;
  for (uint64_t p = base; ok && p < end;) {
    const size_t n = size_t(std::min<uint64_t>(end - p, buffer.size()));
    const ssize_t got = pread(fd, buffer.data(), n, off_t(p));
    // A read error and a file that ends before end both fail here. A short read is fine, since p
    // advances by what was actually read.
    if (got <= 0) {
      ok = false;
      break;
    }
    Kobrinth::SHA1::Update(&sha, buffer.data(), size_t(got));
    p += uint64_t(got);
  }
  close(fd);
  if (!ok) return false;
  Kobrinth::SHA1::UpdateString(&sha, tail);
  Kobrinth::SHA1::Final(&sha, digest);
  return true;
}

bool SignArchiveFile(const char* path, const SigningKey& key, const char* tail, std::string* error) {
  HKARCHIVE archive = 0;
  if (!KFileOpenArchive(path, 0, 0, &archive)) {
    *error = "cannot open the archive";
    return false;
  }
  uint64_t base = 0, end = 0;
  {
    // The check hashes up to the archive's end as the reader computed it.
    ArchiveLock lock(archive);
    if (Archive* a = lock.Get()) {
      base = a->archiveBase;
      end = a->archiveEnd;
    }
  }
  // The bounds were copied out under the lock, so the handle is not needed for hashing or writing.
  KFileCloseArchive(archive);
  uint8_t digest[20];
  if (!DigestArchiveRange(path, base, end, tail, digest)) {
    *error = "cannot read the archive";
    return false;
  }
  std::vector<uint8_t> block;
  if (!SignDigest(digest, uint32_t(key.modulus.size()), key.modulus.data(), key.privateExponent.data(),
                  uint32_t(key.privateExponent.size()), &block)) {
    *error = "the key cannot sign";
    return false;
  }
  // No O_TRUNC or O_CREAT: the archive's bytes stay and a missing file is an error. O_NOFOLLOW
  // makes a symbolic link as the last path component fail.
  int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot open the archive for writing";
    return false;
  }
  // The block starts at end, the first offset the digest left out, so writing it does not change
  // the signed bytes.
  const bool written = pwrite(fd, block.data(), block.size(), off_t(end)) == ssize_t(block.size()) && fsync(fd) == 0;
  close(fd);
  if (!written) *error = "cannot write the signature block";
  return written;
}

}  // namespace Kobrinth::Vexpak::Tools
