#pragma once
// Patches: the chunked container ("PTCH", "MD5_", "XFRM" chunks; V2Patch)
// and the older fixed-header container (LegacyPatch), and the transforms
// they carry (COPY, BSDIFF40, run-length packed BSDIFF40).  All integers are
// little-endian; chunk tags are four ASCII characters in reading order.
//
// Patches come from downloads: every chunk size, run length, BSDIFF40
// number and declared size is checked against the buffer it describes
// before it is used.  A hostile patch is a clean failure (false, or an error
// text from ParsePatch); nothing is read or written outside the caller's
// buffers and every loop consumes input, so nothing hangs.
//
// Pure computation on the caller's thread; no locks.  Only an unknown
// transform tag is reported to the error context (code 1006, severity 4).

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kobrinth::Patch {

constexpr uint32_t MakeTag(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | (uint32_t(uint8_t(text[1])) << 8) | (uint32_t(uint8_t(text[2])) << 16) |
         (uint32_t(uint8_t(text[3])) << 24);
}
inline constexpr uint32_t kTagPTCH = MakeTag("PTCH");
inline constexpr uint32_t kTagMD5 = MakeTag("MD5_");
inline constexpr uint32_t kTagXFRM = MakeTag("XFRM");
inline constexpr uint32_t kTagBSD0 = MakeTag("BSD0");
inline constexpr uint32_t kTagBSDP = MakeTag("BSDP");
inline constexpr uint32_t kTagCOPY = MakeTag("COPY");
inline constexpr uint32_t kTagCOUP = MakeTag("COUP");
inline constexpr uint32_t kTagCPOG = MakeTag("CPOG");

inline constexpr uint32_t kLegacyHeaderSize = 24;
inline constexpr uint32_t kBsdiffHeaderSize = 32;

// Byte source of a patch.
class IStream {
 public:
  virtual ~IStream() = default;
  virtual uint32_t GetSize() = 0;
  virtual bool Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The stream with no data: size 0, every read fails.
class NullStream final : public IStream {
 public:
  uint32_t GetSize() override { return 0; }
  bool Read(uint32_t, void*, uint32_t) override { return false; }
};
// The one NullStream shared by every patch held wholly in memory.
NullStream& SharedNullStream();

// The bytes of one patch, loaded from its stream as they are needed.
class PatchBuffer {
 public:
  // Over memory the caller keeps (everything loaded, nothing owned).
  static PatchBuffer* FromMemory(const void* bytes, uint32_t size);
  // Over a stream (not owned; it must outlive the buffer): a buffer of the
  // stream's size is allocated, nothing loaded yet.  Null when memory is short.
  static PatchBuffer* FromStream(IStream* stream);
  ~PatchBuffer();
  PatchBuffer(const PatchBuffer&) = delete;
  PatchBuffer& operator=(const PatchBuffer&) = delete;

  // Makes [offset, offset + count) available; false beyond the size or when
  // the stream fails.
  bool MakeAvailable(uint32_t offset, uint32_t count);
  // Copies count bytes at offset out, after making them available.
  bool ReadAt(uint32_t offset, void* destination, uint32_t count);
  const uint8_t* Bytes() const { return bytes_; }
  uint32_t Size() const { return size_; }
  uint32_t Loaded() const { return loaded_; }

 private:
  PatchBuffer() = default;
  uint32_t loaded_ = 0;
  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
  bool owned_ = false;
  IStream* stream_ = nullptr;
};

struct ChunkHeader {
  uint32_t tag = 0;
  uint32_t size = 0;
};

// Scans for a chunk with the tag from offset: "PTCH" is always stepped over
// by 16 bytes, any other chunk by its size; a size of 0 ends the scan.
bool FindChunk(PatchBuffer& buffer, uint32_t tag, uint32_t& offset, ChunkHeader& header);

class Patch {
 public:
  explicit Patch(PatchBuffer* buffer) : buffer_(buffer) {}
  virtual ~Patch();
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;

  virtual uint32_t GetSourceSize() const = 0;
  virtual uint32_t GetTargetSize() const = 0;
  virtual uint32_t GetTransformType() const = 0;
  virtual const char* GetName() const = 0;
  // The payload and its length; null when it cannot be loaded.
  virtual const uint8_t* GetData(uint32_t* length) = 0;
  virtual uint32_t GetHeaderSize() const = 0;
  virtual bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetLength) = 0;
  // Whether data is the source this patch expects; on a difference message
  // says what was expected and found.
  virtual bool Verify(const uint8_t* data, uint32_t length, std::string* message) = 0;

 protected:
  PatchBuffer* buffer_;
};

class V2Patch final : public Patch {
 public:
  V2Patch(PatchBuffer* buffer, uint32_t ptchOffset, uint32_t md5Offset, uint32_t xfrmOffset, uint32_t xfrmSize);
  uint32_t GetSourceSize() const override { return sourceSize_; }
  uint32_t GetTargetSize() const override { return targetSize_; }
  uint32_t GetTransformType() const override { return transform_; }
  const char* GetName() const override { return "v2patch"; }
  const uint8_t* GetData(uint32_t* length) override;
  uint32_t GetHeaderSize() const override { return xfrmOffset_ + 12; }
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetLength) override;
  bool Verify(const uint8_t* data, uint32_t length, std::string* message) override;
  const uint8_t* SourceMD5() const { return sourceMD5_; }
  const uint8_t* TargetMD5() const { return targetMD5_; }

 private:
  uint32_t xfrmOffset_;
  uint32_t xfrmSize_;
  uint32_t sourceSize_ = 0;
  uint32_t targetSize_ = 0;
  uint32_t transform_ = 0;
  uint8_t sourceMD5_[16] = {};
  uint8_t targetMD5_[16] = {};
};

class LegacyPatch final : public Patch {
 public:
  explicit LegacyPatch(PatchBuffer* buffer);
  uint32_t GetSourceSize() const override { return sourceSize_; }
  uint32_t GetTargetSize() const override { return targetSize_; }
  uint32_t GetTransformType() const override;
  const char* GetName() const override { return "legacy"; }
  const uint8_t* GetData(uint32_t* length) override;
  uint32_t GetHeaderSize() const override { return kLegacyHeaderSize; }
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetLength) override;
  bool Verify(const uint8_t* data, uint32_t length, std::string* message) override;

 private:
  uint8_t type_ = 0;
  uint32_t crc_ = 0;
  uint32_t sourceSize_ = 0;
  uint32_t targetSize_ = 0;
};

// Recognises the container and builds its patch object, which owns buffer.
// On failure buffer is freed and error (when given) says why.
Patch* ParsePatch(PatchBuffer* buffer, std::string* error);

// Parses and applies one patch held in memory.
bool Apply(const void* patch, uint32_t patchLength, void* target, uint32_t targetLength, const void* source,
           uint32_t sourceLength);

// Heap memory for patch work: zero-filled when flags has 0x1.  FreeBuffer
// ignores null.
void* AllocBuffer(size_t size, uint32_t flags);
void FreeBuffer(void* pointer);

// --- transforms ---

// The transform of a whole "XFRM" chunk (tag at offset 8, payload from 12);
// chunkLength is the bytes of the chunk at hand (its size word must fit).
bool ApplyTransform(const uint8_t* chunk, uint32_t chunkLength, uint8_t* target, uint32_t targetLength,
                    const uint8_t* source, uint32_t sourceLength);
bool ApplyBsdiff(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetLength,
                 const uint8_t* source, uint32_t sourceLength);
// Unpacks run-length packed bytes whose leading u32 is the unpacked length
// plus offset.  The result (free it with FreeBuffer) is zero-filled where
// the runs stop early; length becomes the unpacked length.  Null for input
// shorter than its length word, a length word below offset, or an unpacked
// length that the runs could never produce (above 128 bytes per input byte).
uint8_t* RleUnpack(const uint8_t* bytes, uint32_t& length, uint32_t offset);

// Chunk-header readers over a memory range: the 8 bytes after the "PTCH"
// header (source size, target size) and the 32 bytes after the "MD5_"
// header (source MD5, target MD5), when the chunk lies wholly in the range.
bool ReadPtchChunk(const uint8_t* bytes, uint32_t length, uint8_t out[8]);
bool ReadMd5Chunk(const uint8_t* bytes, uint32_t length, uint8_t out[32]);

}  // namespace Kobrinth::Patch
