#pragma once
// A regular file held open by its descriptor, for reading it through or for
// writing it anew. Neither way follows a link at the file's name.
//
// Every call blocks until the system has answered; errors come back as the
// system's error number (0 for success), never logged. An interrupted read
// or write is retried. The descriptor is closed when the object goes (or
// by Close, which reports what closing found). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens an existing file for reading. A link at the name answers ELOOP;
  // anything but a regular file is closed again and answers EPERM (the open
  // does not block: a FIFO at the name is refused, never waited on).
  int OpenForReading(const std::string& path);

  // Opens the file for writing, created with `mode` (under the creation
  // mask: SetMode gives the exact mode) or emptied when it is there.
  int CreateForWriting(const std::string& path, uint32_t mode);

  bool IsOpen() const { return fd_ >= 0; }

  // Tells the system that the file will be read once from start to end
  // (advice only: nothing fails when it is not taken).
  void AdviseSequentialReading();

  // Reads up to `size` bytes: the count read, 0 at the end of the file, or
  // -1 with errno set.
  int64_t Read(void* buffer, size_t size);

  // Writes all `size` bytes; EIO when the system writes none.
  int WriteAll(const void* data, size_t size);

  // Sets the file's permission bits, whatever the creation mask.
  int SetMode(uint32_t mode);

  // Closes the descriptor; the close's own error (a write that the system
  // could not complete), else 0. Nothing to close answers EBADF.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace Kobrinth::Platform
