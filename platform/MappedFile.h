#pragma once
// A read-only view of a whole regular file, mapped into memory (for the
// symbol tables of image and debug files, read where they lie).
//
// The constructor blocks while the file is opened and mapped; a link at the
// name is followed. A file that cannot be opened, is no regular file, is
// empty or shorter than the caller's least size gives no view (data null,
// size 0). Never logs. The mapping goes with the object; it is private, so
// a later change of the file on disk may or may not show through it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

class MappedFile {
 public:
  MappedFile(const std::string& path, size_t smallest);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace Kobrinth::Platform
