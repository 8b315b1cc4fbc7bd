#pragma once
// Signing archives with a strong signature (tests and the signing tool
// only; never part of the library).  The block "NGIS" + signature is written
// right after the archive's end, over the SHA-1 of the archive's bytes from
// its base to its end and the tail.

#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Vexpak::Tools {

struct SigningKey {
  std::vector<uint8_t> modulus;          // little-endian
  std::vector<uint8_t> privateExponent;  // little-endian
};

// This project's test key (TestSigningKey.h with TestSignatureKey.h).
SigningKey TestSigningKey();

// The SHA-1 of the file's bytes [base, end) followed by the tail (may be
// null); false when a byte cannot be read.
bool DigestArchiveRange(const char* path, uint64_t base, uint64_t end, const char* tail, uint8_t digest[20]);

// Opens the archive read-only to find its base and end, then writes the
// signature block at its end.  False with a message in *error.
bool SignArchiveFile(const char* path, const SigningKey& key, const char* tail, std::string* error);

}  // namespace Kobrinth::Vexpak::Tools
