#pragma once
// Packages made by the archive library's own writer for the end-to-end
// streaming tests and the whole-path bench: a new archive (raw chunks when
// asked, per-file MD5s in its "(attributes)"), files put in with
// KFileCreateFile / KFileWriteFile, the archive closed (which saves it),
// and what the finished package's tables say about each file.
//
// Every call blocks on the archive's file IO; failures come back as false
// (or 0) results, with the library's last error set.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/FileCreate.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"

namespace streamtest {

// A new, writable archive at path; rawChunk 0 makes a classic archive.
// Per-file CRC-32s and MD5s are the writer's default (checksum flags 5).
inline HKARCHIVE CreatePackageArchive(const std::string& path, int32_t rawChunk) {
  Kobrinth::Vexpak::KFileArchiveParams params;
  params.sectorSize = 4096;
  params.rawChunkSize = rawChunk;
  HKARCHIVE archive = 0;
  if (!KFileCreateNewArchive(path.c_str(), 0, 0, &archive, &params)) return 0;
  return archive;
}

// Creates name with the create flags and writes size bytes in pieces of at
// most piece bytes; false when any step fails.
inline bool PutPackageFile(HKARCHIVE archive, const std::string& name, const uint8_t* data, size_t size,
                           uint32_t createFlags, size_t piece = 1u << 20) {
  HKFILE file = nullptr;
  if (!KFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(size), createFlags, &file) || !file) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    ok = KFileWriteFile(file, data + at, static_cast<uint32_t>(n));
  }
  return KFileCloseFile(file) && ok;
}

// What the saved archive says about one of its files.
struct PackageEntry {
  uint64_t position = 0;    // of the stored bytes, from the start of the package
  uint32_t storedSize = 0;  // without the raw-chunk MD5s
  uint32_t flags = 0;
  uint8_t md5[16] = {};  // the per-file MD5 of "(attributes)"
};

// Opens the saved archive at path and reads the entries of names, its
// header version and its raw chunk size; false when the archive does not
// open or a name is missing.
inline bool ReadPackageEntries(const std::string& path, const std::vector<std::string>& names,
                               std::vector<PackageEntry>* entries, uint16_t* version, uint32_t* rawChunk) {
  HKARCHIVE archive = 0;
  if (!KFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
  *version = KFileGetArchiveVersion(archive);
  *rawChunk = KFileGetArchiveRawChunkSize(archive);
  uint64_t base = 0;
  bool ok = KFileGetArchiveBase(archive, &base);
  Kobrinth::Vexpak::Archive* a = Kobrinth::Vexpak::GetArchivePtr(archive, false);
  ok = ok && a != nullptr;
  for (const std::string& name : names) {
    if (!ok) break;
    PackageEntry e;
    const int64_t at = Kobrinth::Vexpak::GetFilePosition(a, name.c_str());
    HKFILE file = nullptr;
    ok = at != Kobrinth::Vexpak::kPositionNotFound && at >= 0 && KFileOpenFile(archive, name.c_str(), 0, &file) == 1;
    if (!ok) break;
    e.position = base + static_cast<uint64_t>(at);
    e.storedSize = KFileGetCompressedSize(file);
    e.flags = KFileGetFileFlags(file);
    const uint8_t* md5 = KFileGetFileMD5Pointer(file);
    if (md5) std::memcpy(e.md5, md5, 16);
    ok = KFileCloseFile(file) && md5 != nullptr;
    entries->push_back(e);
  }
  return KFileCloseArchive(archive) && ok;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace streamtest
