#pragma once
// Two layers of the per-file IO stack that compute checksums over data as
// it passes: the checksum layer (IO_LAYER_CHECKSUM) keeps a running CRC-32
// and/or MD5 of a file in file order and stores them in the file's entry
// (or, for a file with a registered signature, verifies the MD5 and reports
// a broken file through the library's report callback); the write-verify
// layer (IO_LAYER_WRITE_VERIFY) reads every 1 MiB unit written back and
// compares its Adler-32.
//
// Layer operations block as long as the layers below do; failures are false
// results and set no error of their own.

#include <cstdint>

#include "archive/IOLayer.h"
#include "core/MD5.h"

namespace System_Vexpak {

struct ChecksumState {
  uint32_t crc = 0;
  Kobrinth::MD5::Context md5;
  uint64_t position = 0;
  uint64_t expectedSize = 0;
  uint32_t update = 0;  // 1 CRC-32, 4 MD5
  enum Finish : uint8_t { kStore, kVerify } finish = kStore;
  uint8_t expectedMD5[16] = {};
};

// One saved state of an interrupted verifying read, kept in the archive.
struct SavedChecksumState {
  uint32_t entryIndex = 0;
  uint64_t position = 0;
  Kobrinth::MD5::Context md5;
  uint32_t crc = 0;
};

inline constexpr uint32_t kWriteVerifyUnit = 0x100000;

namespace ChecksumLayer {
bool Open(IOLayer* level, IORequest* request);
bool Close(IOLayer* level, IORequest* request);
bool Read(IOLayer* level, IORequest* request);
bool Write(IOLayer* level, IORequest* request);
bool SetSize(IOLayer* level, IORequest* request);
}  // namespace ChecksumLayer

namespace WriteVerifyLayer {
bool Open(IOLayer* level, IORequest* request);
bool Close(IOLayer* level, IORequest* request);
bool Write(IOLayer* level, IORequest* request);
bool Flush(IOLayer* level, IORequest* request);
bool GetSize(IOLayer* level, IORequest* request);
bool SetSize(IOLayer* level, IORequest* request);
}  // namespace WriteVerifyLayer

}  // namespace System_Vexpak

namespace Kobrinth::Vexpak {
// True while streaming runs (set by the streaming start-up, cleared at its shutdown).
bool IsStreamingEnabled();
void SetStreamingEnabled(bool enabled);
}  // namespace Kobrinth::Vexpak
