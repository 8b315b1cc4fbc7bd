// Reads any bytes as the side data of a partially downloaded file: the first
// byte picks the form, the rest is the file. Form 0: a partial file whose
// last 24 bytes are its trailer (with the chunk bits before it). Form 1: the
// ".meta" file beside a split partial file. A file that does not describe
// itself correctly must be refused or rebuilt, never read past.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/File.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBitfield.h"
#include "streaming/PartialFile.h"
#include "streaming/PartialFileBase.h"
#include "streaming/SplitPartialFile.h"

namespace {

void NoSleep(uint32_t) {}

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/fuzz-partial-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Kobrinth::Storage::SetOpenRetrySleep(&NoSleep);
  const uint8_t form = data[0] & 1;
  ++data;
  --size;
  const std::string path = Folder() + "/data.bin";
  const std::string meta = path + ".meta";
  ::unlink(path.c_str());
  ::unlink(meta.c_str());
  if (form == 0) {
    WriteBytes(path, data, size);
    Kobrinth::File::StreamRecord* handle = nullptr;
    if (!Kobrinth::File::Open(path.c_str(), Kobrinth::File::kModeRead | Kobrinth::File::kModeExisting, &handle))
      return 0;
    Kobrinth::Storage::IsPartialFile(handle);
    Kobrinth::Storage::ChunkBitfield* bits = nullptr;
    uint32_t chunk = 0;
    uint64_t dataSize = 0;
    int32_t version = 0;
    if (Kobrinth::Storage::ReadPartialTrailer(handle, &bits, &chunk, &dataSize, &version)) {
      Kobrinth::Storage::CheckTailComplete(handle, 0, dataSize);
      if (bits) Kobrinth::Storage::GetBitfieldFactory()->Destroy(bits);
    }
    Kobrinth::File::Close(handle);
    // Opened as the partial file of a 100000-byte stream: taken or rebuilt.
    if (Kobrinth::Storage::PartialFile* f =
            Kobrinth::Storage::OpenPartialFile(nullptr, path.c_str(), 100000, 1, nullptr))
      delete f;
  } else {
    WriteBytes(meta, data, size);
    if (Kobrinth::Storage::SplitPartialFile* f =
            Kobrinth::Storage::CreatePartialFile(nullptr, path.c_str(), 100000, 2, nullptr))
      delete f;
  }
  return 0;
}
