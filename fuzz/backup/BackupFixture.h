#pragma once
// The archive that the write-cache backup target restores into, shared by
// the target and by the program that makes its seeds: a small archive with
// two files, made once per process in a private folder.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/FileCreate.h"

namespace fuzzbackup {

inline const std::string& Folder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/fuzz-backup-XXXXXX";
    if (!::mkdtemp(name.data())) std::abort();
    return name;
  }();
  return folder;
}

inline std::vector<char> ReadBytes(const std::string& path) {
  std::vector<char> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  ::close(fd);
  return out;
}

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// The content of the file `name` of the pristine archive.
inline std::string Content(const char* name) { return std::string(3000, name[0]); }

// The pristine archive's bytes; every run starts from a copy.
inline const std::vector<char>& Pristine() {
  static const std::vector<char> bytes = [] {
    const std::string path = Folder() + "/pristine.vxp";
    Kobrinth::Vexpak::KFileArchiveParams params;
    HKARCHIVE a = 0;
    if (!KFileCreateNewArchive(path.c_str(), 0, 0, &a, &params)) std::abort();
    for (const char* name : {"one", "two"}) {
      HKFILE f = nullptr;
      const std::string content = Content(name);
      if (!KFileCreateFile(a, name, uint32_t(content.size()), 0, &f) || !f) std::abort();
      KFileWriteFile(f, content.data(), uint32_t(content.size()));
      KFileCloseFile(f);
    }
    KFileCloseArchive(a);
    return ReadBytes(path);
  }();
  return bytes;
}

}  // namespace fuzzbackup
