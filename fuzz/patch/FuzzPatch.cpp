// Fuzz target of the patch parser and transforms.  Input: a 16-bit source
// length, the source bytes, then the patch.  The patch is parsed (from
// memory and through a stream), verified and applied to a target of the
// size it declares (bounded); the same bytes are also run as a bare
// BSDIFF40 payload, as a run-length packing and as an "XFRM" chunk.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/Patch.h"

namespace {

namespace P = Kobrinth::Patch;
constexpr uint32_t kMaxTarget = 1u << 16;

class MemoryStream : public P::IStream {
 public:
  MemoryStream(const uint8_t* bytes, uint32_t size) : bytes_(bytes), size_(size) {}
  uint32_t GetSize() override { return size_; }
  bool Read(uint32_t offset, void* destination, uint32_t count) override {
    if (uint64_t(offset) + count > size_) return false;
    std::memcpy(destination, bytes_ + offset, count);
    return true;
  }

 private:
  const uint8_t* bytes_;
  uint32_t size_;
};

uint32_t Bounded(uint32_t n) { return n < kMaxTarget ? n : kMaxTarget; }

void Run(P::PatchBuffer* buffer, const std::vector<uint8_t>& source) {
  std::string error;
  P::Patch* patch = P::ParsePatch(buffer, &error);
  if (!patch) return;
  std::string message;
  patch->Verify(source.data(), uint32_t(source.size()), &message);
  uint32_t length = 0;
  patch->GetData(&length);
  std::vector<uint8_t> target(Bounded(patch->GetTargetSize()));
  patch->Apply(source.data(), uint32_t(source.size()), target.data(), uint32_t(target.size()));
  delete patch;
}

uint32_t DeclaredTarget(const uint8_t* p, uint32_t n) {
  if (n < 32) return 0;
  return Bounded(uint32_t(p[24]) | uint32_t(p[25]) << 8 | uint32_t(p[26]) << 16 | uint32_t(p[27] & 0x7F) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 24)) return 0;
  const uint32_t sourceLength = std::min<uint32_t>(uint32_t(data[0] | data[1] << 8), uint32_t(size - 2));
  const std::vector<uint8_t> source(data + 2, data + 2 + sourceLength);
  const uint8_t* patch = data + 2 + sourceLength;
  const uint32_t patchLength = uint32_t(size - 2 - sourceLength);
  // Copies, so that any read past the patch is a finding.
  const std::vector<uint8_t> bytes(patch, patch + patchLength);

  Run(P::PatchBuffer::FromMemory(bytes.data(), patchLength), source);
  MemoryStream stream(bytes.data(), patchLength);
  if (P::PatchBuffer* buffer = P::PatchBuffer::FromStream(&stream)) Run(buffer, source);

  std::vector<uint8_t> target(DeclaredTarget(bytes.data(), patchLength));
  P::ApplyBsdiff(bytes.data(), patchLength, target.data(), uint32_t(target.size()), source.data(), sourceLength);
  uint32_t unpackedLength = patchLength;
  if (uint8_t* unpacked = P::RleUnpack(bytes.data(), unpackedLength, 0)) {
    std::vector<uint8_t> t(DeclaredTarget(unpacked, unpackedLength));
    P::ApplyBsdiff(unpacked, unpackedLength, t.data(), uint32_t(t.size()), source.data(), sourceLength);
    P::FreeBuffer(unpacked);
  }
  std::vector<uint8_t> copy(sourceLength);
  P::ApplyTransform(bytes.data(), patchLength, copy.data(), uint32_t(copy.size()), source.data(), sourceLength);
  uint8_t md5[32], sizes[8];
  P::ReadMd5Chunk(bytes.data(), patchLength, md5);
  P::ReadPtchChunk(bytes.data(), patchLength, sizes);
  return 0;
}
