#include "platform/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kobrinth::Platform {

MappedFile::MappedFile(const std::string& path, size_t smallest) {
  // Not blocking: a FIFO at the name is refused below, never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) >= smallest &&
      info.st_size > 0) {
    void* mapped = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      data = static_cast<const uint8_t*>(mapped);
      size = static_cast<size_t>(info.st_size);
    }
  }
  ::close(fd);  // the mapping stays without the descriptor
}

MappedFile::~MappedFile() {
  if (data) ::munmap(const_cast<uint8_t*>(data), size);
}

}  // namespace Kobrinth::Platform
