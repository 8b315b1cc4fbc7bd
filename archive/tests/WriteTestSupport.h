#pragma once
// Helpers of the writer tests: archives made by the library's own writer,
// files put in and read back whole, and deterministic contents.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/tests/ArchiveTestSupport.h"

namespace kobtest::vexpak {

using Blob = std::vector<uint8_t>;

// Half text-like (compressible), half pseudo-random bytes.
inline Blob Content(size_t size, uint32_t seed) {
  Blob out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 512) % 2 ? uint8_t(x >> 16) : uint8_t('a' + (i + seed) % 23);
  }
  return out;
}

inline HKARCHIVE CreateArchive(const std::string& path, uint32_t sectorSize = 4096, int32_t rawChunk = 0,
                               uint32_t userData = 0) {
  Kobrinth::Vexpak::KFileArchiveParams params;
  params.sectorSize = sectorSize;
  params.rawChunkSize = rawChunk;
  HKARCHIVE h = 0;
  EXPECT_TRUE(KFileCreateNewArchive(path.c_str(), 0, userData, &h, &params)) << path;
  return h;
}

// Creates name with the flags and writes data in pieces of piece bytes (0: one write).
inline bool Put(HKARCHIVE a, const std::string& name, const Blob& data, uint32_t flags, size_t piece = 0) {
  HKFILE h = nullptr;
  if (!KFileCreateFile(a, name.c_str(), uint32_t(data.size()), flags, &h) || !h) return false;
  bool ok = true;
  if (piece == 0) piece = data.empty() ? 1 : data.size();
  for (size_t at = 0; ok && at < data.size(); at += piece)
    ok = KFileWriteFile(h, data.data() + at, uint32_t(std::min(piece, data.size() - at)));
  KFileCloseFile(h);
  return ok;
}

// The whole content of a file, or nullopt-like false.
inline bool Read(HKARCHIVE a, const std::string& name, Blob* out, uint32_t openFlags = 0) {
  HKFILE h = nullptr;
  if (KFileOpenFile(a, name.c_str(), openFlags, &h) == 0 || !h) return false;
  const uint64_t size = KFileGetFileSize(h);
  out->assign(size_t(size), 0);
  bool ok = size != UINT64_MAX;
  for (uint64_t at = 0; ok && at < size;) {
    uint32_t got = 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(size - at, 1u << 20));
    ok = KFileReadFileAt(h, out->data() + at, at, n, &got) && got == n;
    at += n;
  }
  KFileCloseFile(h);
  return ok;
}

inline Kobrinth::Vexpak::Archive* ArchiveOf(HKARCHIVE h) {
  Kobrinth::Vexpak::Archive* a = Kobrinth::Vexpak::GetArchivePtr(h, false);
  return a;
}

}  // namespace kobtest::vexpak
