#pragma once
// This project's TEST signing key (RSA 2048, exponent 65537), the default
// public key of the strong signature check.  It is a test key: its private
// half is in archive/tools/TestSigningKey.h, in the repository, so a
// signature made with it proves nothing.  A product sets its own public key
// with KFileSetDefaultSignatureKey at start-up.

#include <cstdint>

namespace Kobrinth::Vexpak {

// Little-endian modulus (256 bytes) and exponent (4 bytes).
extern const uint8_t kTestSignatureModulus[256];
extern const uint8_t kTestSignatureExponent[4];

}  // namespace Kobrinth::Vexpak
