/*
 * Wraps the core file API for small text files: paths are made absolute with forward slashes,
 * files are read whole up to a limit, and text is written through one open handle that the writer
 * owns.
 */
#include "streaming/StreamingFiles.h"

#include <cstdlib>
#include <cstring>

#include "core/File.h"

namespace Kobrinth::Streaming {

std::string AbsolutePath(const std::string& path) {
  char out[1024];
  if (!Kobrinth::File::GetAbsolutePath(path.c_str(), out, sizeof out, 0)) return {};
  for (char* p = out; *p; ++p)
    if (*p == '\\') *p = '/';
  return out;
}

bool LoadWholeFile(const char* path, std::string& out, size_t maxBytes) {
  if (!path) return false;
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(path, 0x1005, &file)) return false;
  // A manifest is small: refuse a huge file before reading it.
  const Kobrinth::File::FileInfo* info = Kobrinth::File::GetInfo(file);
  // A size of all ones is refused by name because maxBytes could be that large itself.
  bool ok = info && info->size != ~0ull && info->size <= maxBytes;
  if (ok && info->size == 0) {
    out.clear();
  } else if (ok) {
    void* data = nullptr;
    uint32_t size = 0;
    // The size is checked again on what was really read, as the file may have grown since. On
    // failure the caller's text is left unchanged.
    ok = Kobrinth::File::LoadFile(file, &data, &size) && size <= maxBytes;
    if (ok) out.assign(static_cast<const char*>(data), size);
    std::free(data);
  }
  Kobrinth::File::Close(file);
  return ok;
}

TextFileWriter::~TextFileWriter() { Close(); }

bool TextFileWriter::Open(const char* path) {
  Close();
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!path || !Kobrinth::File::Open(path, 0x403, &file)) return false;
  file_ = file;
  return true;
}

bool TextFileWriter::Write(const char* text) {
  if (!file_ || !text) return false;
  uint32_t n = static_cast<uint32_t>(strlen(text));
  if (n == 0) return true;
  // Passed in as the number wanted and compared afterwards with the number written.
  uint32_t count = n;
  return Kobrinth::File::Write(static_cast<Kobrinth::File::StreamRecord*>(file_), text, &count) && count == n;
}

bool TextFileWriter::Close() {
  if (!file_) return true;
  auto* file = static_cast<Kobrinth::File::StreamRecord*>(file_);
  // Cleared before closing, so that the destructor does not close the file a second time, even
  // when this close fails.
  file_ = nullptr;
  return Kobrinth::File::Close(file);
}

}  // namespace Kobrinth::Streaming
