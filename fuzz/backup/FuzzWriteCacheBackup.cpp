// Reads any bytes as the write-cache backup left beside an archive by a save
// that did not finish. The next open restores from it only when the backup
// proves itself whole (sizes, positions and its own MD5); any other backup
// is deleted unused. Either way the archive must open or fail cleanly.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/WriteCacheBackup.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/fuzz-backup-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

// A small archive with two files, made once; each run starts from a copy.
const std::vector<char>& Pristine() {
  static const std::vector<char> bytes = [] {
    const std::string path = Folder() + "/pristine.vxp";
    Kobrinth::Vexpak::KFileArchiveParams params;
    HKARCHIVE a = 0;
    if (!KFileCreateNewArchive(path.c_str(), 0, 0, &a, &params)) std::abort();
    for (const char* name : {"one", "two"}) {
      HKFILE f = nullptr;
      const std::string content(3000, name[0]);
      if (!KFileCreateFile(a, name, uint32_t(content.size()), 0, &f) || !f) std::abort();
      KFileWriteFile(f, content.data(), uint32_t(content.size()));
      KFileCloseFile(f);
    }
    KFileCloseArchive(a);
    std::vector<char> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    ::close(fd);
    return out;
  }();
  return bytes;
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char>& pristine = Pristine();
  const std::string path = Folder() + "/a.vxp";
  WriteBytes(path, pristine.data(), pristine.size());
  const std::string backup = Kobrinth::Vexpak::GetWriteCacheBackupPath(path.c_str());
  WriteBytes(backup, data, size);
  HKARCHIVE a = 0;
  if (KFileOpenArchive(path.c_str(), 0, 0x10, &a)) {
    HKFILE f = nullptr;
    if (KFileOpenFile(a, "one", 0, &f) && f) {
      char buffer[4096];
      uint32_t read = 0;
      KFileReadFile(f, buffer, sizeof buffer, &read);
      KFileCloseFile(f);
    }
    KFileCloseArchive(a);
  }
  ::unlink(backup.c_str());
  return 0;
}
