#pragma once
// Small file helpers of the streaming code over the core file API.  All of
// them block on the disk; failures come back as false or empty text (the file
// API records its own error in the thread's error context).

#include <cstddef>
#include <string>

namespace Kobrinth::Streaming {

// The path made absolute against the working directory, "." and ".."
// folded, '/'-separated, links not resolved; empty when it cannot be formed
// (or is longer than 1023 bytes).
std::string AbsolutePath(const std::string& path);

// Reads a whole existing file (mode 0x1005).  Fails for files larger than
// `maxBytes` without reading them.
bool LoadWholeFile(const char* path, std::string& out, size_t maxBytes);

// Writes a text file from the start (mode 0x403: created or truncated).
class TextFileWriter {
 public:
  TextFileWriter() = default;
  ~TextFileWriter();
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;

  bool Open(const char* path);
  // Writes the text's bytes (without its terminator); short writes fail.
  bool Write(const char* text);
  bool Close();

 private:
  void* file_ = nullptr;  // the open file of the file API
};

}  // namespace Kobrinth::Streaming
