/*
 * Parses a binary patch held in memory or behind a stream and rebuilds a target from a source with
 * it. ParsePatch tries the chunked layout first and falls back to the fixed header, then returns a
 * V2Patch or LegacyPatch that owns the PatchBuffer. Both patch kinds share that buffer and ask it
 * for bytes before reading them, so a stream is loaded only as far as each step needs. V2Patch
 * hands its chunk to ApplyTransform, while LegacyPatch checks the source itself and picks the
 * transform from its type byte.
 */
#include "archive/Patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/LittleEndian.h"
#include "core/MD5.h"
#include "core/MD5ToHexString.h"

namespace Kobrinth::Patch {
namespace {

using Kobrinth::Vexpak::Get16;
using Kobrinth::Vexpak::Get32;

uint32_t Crc32(const uint8_t* data, uint32_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(crc, data, length));
}

// Transform tag of a fixed-header transform type (0 when none).
uint32_t LegacyTag(uint8_t type) {
  // The byte is matched whole, not bit by bit: a value of 3 gives 0, and ParsePatch takes 0 as a
  // reason to refuse the patch.
  switch (type) {
    case 1: return kTagCOPY;
    case 2: return kTagBSDP;
    case 4: return kTagBSD0;
    case 16: return kTagCPOG;
    case 32: return kTagCOUP;
    default: return 0;
  }
}

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

}  // namespace

NullStream& SharedNullStream() {
  static NullStream stream;
  return stream;
}

void* AllocBuffer(size_t size, uint32_t flags) {
  // malloc(0) may return null, which callers would take for a failed allocation, so an empty
  // request still gets one byte.
  if (size == 0) size = 1;
  return (flags & 0x1) ? std::calloc(1, size) : std::malloc(size);
}

void FreeBuffer(void* pointer) { std::free(pointer); }

// --- PatchBuffer ---

PatchBuffer* PatchBuffer::FromMemory(const void* bytes, uint32_t size) {
  auto* buffer = new PatchBuffer();
  // The const_cast only lets both kinds of buffer share one field. With loaded_ equal to size_,
  // MakeAvailable returns before it could write into the caller's bytes.
  buffer->bytes_ = static_cast<uint8_t*>(const_cast<void*>(bytes));
  buffer->size_ = bytes ? size : 0;
  buffer->loaded_ = buffer->size_;
  buffer->stream_ = &SharedNullStream();
  return buffer;
}

PatchBuffer* PatchBuffer::FromStream(IStream* stream) {
  if (!stream) return nullptr;
  const uint32_t size = stream->GetSize();
  // The block is not cleared, so only its first loaded_ bytes have meaning; call MakeAvailable
  // before reading through Bytes().
  auto* bytes = static_cast<uint8_t*>(AllocBuffer(size, 0));
  if (!bytes) return nullptr;
  auto* buffer = new PatchBuffer();
  buffer->bytes_ = bytes;
  buffer->size_ = size;
  buffer->owned_ = true;
  buffer->stream_ = stream;
  return buffer;
}

PatchBuffer::~PatchBuffer() {
  if (owned_) FreeBuffer(bytes_);
}

// Loaded bytes form one prefix, [0, loaded_), so a request also loads any gap before it. With 16
// bytes loaded, offset 40 and count 12 give an end of 52, and 36 bytes are read at position 16.
// When the stream fails, loaded_ stays as it was.
bool PatchBuffer::MakeAvailable(uint32_t offset, uint32_t count) {
  // The sum is taken in 64 bits so that a large offset plus count cannot wrap and pass the size
  // check.
  const uint64_t end = uint64_t(offset) + count;
  if (end > size_) return false;
  if (end <= loaded_) return true;
  const uint32_t missing = static_cast<uint32_t>(end - loaded_);
  if (!stream_ || !stream_->Read(loaded_, bytes_ + loaded_, missing)) return false;
  loaded_ = static_cast<uint32_t>(end);
  return true;
}

bool PatchBuffer::ReadAt(uint32_t offset, void* destination, uint32_t count) {
  if (!MakeAvailable(offset, count)) return false;
  if (count) std::memcpy(destination, bytes_ + offset, count);
  return true;
}

// --- chunks ---

bool FindChunk(PatchBuffer& buffer, uint32_t tag, uint32_t& offset, ChunkHeader& header) {
  // The position is 64 bits wide because a chunk's size word can carry it past 32 bits; the bounds
  // check then ends the scan. Each step moves forward, and offset and header change only on a
  // match.
  uint64_t at = offset;
  for (;;) {
    if (at + 8 > buffer.Size()) return false;
    uint8_t raw[8];
    if (!buffer.ReadAt(static_cast<uint32_t>(at), raw, 8)) return false;
    const ChunkHeader h{Get32(raw), Get32(raw + 4)};
    if (h.tag == tag) {
      offset = static_cast<uint32_t>(at);
      header = h;
      return true;
    }
    if (h.tag == kTagPTCH) {
      at += 16;
    } else {
      if (h.size == 0) return false;
      at += h.size;
    }
  }
}

namespace {

// A chunk found in a memory range that lies wholly inside it.
const uint8_t* FindInMemory(const uint8_t* bytes, uint32_t length, uint32_t tag, uint32_t minimum) {
  // The temporary buffer only serves the scan and does not own the range, so the returned pointer
  // into bytes stays good after it is deleted.
  if (!bytes) return nullptr;
  PatchBuffer* buffer = PatchBuffer::FromMemory(bytes, length);
  uint32_t offset = 0;
  ChunkHeader header;
  const bool found = FindChunk(*buffer, tag, offset, header);
  delete buffer;
  if (!found || uint64_t(offset) + minimum > length) return nullptr;
  return bytes + offset;
}

}  // namespace

bool ReadPtchChunk(const uint8_t* bytes, uint32_t length, uint8_t out[8]) {
  // The minimum of 16 is the 8-byte chunk header plus the two 32-bit sizes, which are copied out
  // undecoded, still little-endian.
  const uint8_t* chunk = FindInMemory(bytes, length, kTagPTCH, 16);
  if (!chunk) return false;
  std::memcpy(out, chunk + 8, 8);
  return true;
}

bool ReadMd5Chunk(const uint8_t* bytes, uint32_t length, uint8_t out[32]) {
  // The minimum of 40 is the 8-byte header plus two 16-byte digests.
  const uint8_t* chunk = FindInMemory(bytes, length, kTagMD5, 40);
  if (!chunk) return false;
  std::memcpy(out, chunk + 8, 32);
  return true;
}

// --- patch objects ---

Patch::~Patch() { delete buffer_; }

V2Patch::V2Patch(PatchBuffer* buffer, uint32_t ptchOffset, uint32_t md5Offset, uint32_t xfrmOffset, uint32_t xfrmSize)
    : Patch(buffer), xfrmOffset_(xfrmOffset), xfrmSize_(xfrmSize) {
  // ParsePatch made these bytes available.
  const uint8_t* b = buffer->Bytes();
  // The caller must have made 16 bytes at ptchOffset, 40 at md5Offset and 12 at xfrmOffset
  // available, since nothing is checked here.
  sourceSize_ = Get32(b + ptchOffset + 8);
  targetSize_ = Get32(b + ptchOffset + 12);
  std::memcpy(sourceMD5_, b + md5Offset + 8, 16);
  std::memcpy(targetMD5_, b + md5Offset + 24, 16);
  transform_ = Get32(b + xfrmOffset + 8);
}

const uint8_t* V2Patch::GetData(uint32_t* length) {
  if (!buffer_->MakeAvailable(xfrmOffset_, xfrmSize_)) return nullptr;
  // The 12 bytes left out are the chunk's tag, its size and the transform tag. ParsePatch refuses
  // sizes below 12, so the subtraction cannot wrap.
  if (length) *length = xfrmSize_ - 12;
  return buffer_->Bytes() + xfrmOffset_ + 12;
}

bool V2Patch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetLength) {
  // Parsing needed only the first 12 bytes of the chunk, so a stream may still have to deliver the
  // payload. The source digest is compared in Verify, not here.
  if (!buffer_->MakeAvailable(xfrmOffset_, xfrmSize_)) return false;
  return ApplyTransform(buffer_->Bytes() + xfrmOffset_, xfrmSize_, target, targetLength, source, sourceLength);
}

bool V2Patch::Verify(const uint8_t* data, uint32_t length, std::string* message) {
  uint8_t actual[16];
  Kobrinth::MD5::Digest(actual, data, length);
  if (std::memcmp(actual, sourceMD5_, 16) == 0) return true;
  if (message) {
    // A digest takes 32 hex digits plus the terminator, and the whole message comes to 103
    // characters, which fits in text.
    char expected[33], got[33], text[128];
    Kobrinth::MD5ToHexString(sourceMD5_, expected, sizeof expected);
    Kobrinth::MD5ToHexString(actual, got, sizeof got);
    std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expected, got);
    *message = text;
  }
  return false;
}

LegacyPatch::LegacyPatch(PatchBuffer* buffer) : Patch(buffer) {
  // ParsePatch has loaded the 24 header bytes and checked the header size in bytes 0-1 and the
  // version in byte 2, so reading starts at the type.
  const uint8_t* b = buffer->Bytes();
  type_ = b[3];
  crc_ = Get32(b + 4);
  sourceSize_ = Get32(b + 8);
  targetSize_ = Get32(b + 12);
}

uint32_t LegacyPatch::GetTransformType() const { return LegacyTag(type_); }

const uint8_t* LegacyPatch::GetData(uint32_t* length) {
  const uint32_t size = buffer_->Size();
  if (!buffer_->MakeAvailable(0, size)) return nullptr;
  // ParsePatch refuses buffers shorter than the header, so this cannot wrap; a patch of exactly 24
  // bytes has an empty payload.
  if (length) *length = size - kLegacyHeaderSize;
  return buffer_->Bytes() + kLegacyHeaderSize;
}

bool LegacyPatch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetLength) {
  // The cheap size checks come before the CRC, which has to read the whole source. The target may
  // be larger than the patch declares here, but ApplyBsdiff still wants an exact length.
  if (targetSize_ > targetLength || sourceLength != sourceSize_) return false;
  if (Crc32(source, sourceLength) != crc_) return false;
  const uint32_t size = buffer_->Size();
  switch (type_) {
    case 2:
    case 4: {
      if (!buffer_->MakeAvailable(0, size) || size < kLegacyHeaderSize + 8) return false;
      const uint8_t* payload = buffer_->Bytes() + kLegacyHeaderSize;
      const uint32_t payloadLength = size - kLegacyHeaderSize;
      if (type_ == 2) return ApplyBsdiff(payload, payloadLength, target, targetLength, source, sourceLength);
      uint32_t unpackedLength = payloadLength;
      // The packed length word counts the 24-byte header too, hence the offset: a word of 124
      // unpacks to 100 bytes.
      uint8_t* unpacked = RleUnpack(payload, unpackedLength, kLegacyHeaderSize);
      if (!unpacked) return false;
      const bool ok = ApplyBsdiff(unpacked, unpackedLength, target, targetLength, source, sourceLength);
      FreeBuffer(unpacked);
      return ok;
    }
    case 1:
    case 16: {
      // These types carry the whole target as payload; the source only has to pass the checks
      // above. Target bytes beyond the payload are left untouched.
      uint32_t length = 0;
      const uint8_t* data = GetData(&length);
      if (!data || length > targetLength) return false;
      if (length) std::memmove(target, data, length);
      return true;
    }
    case 32: buffer_->MakeAvailable(0, size); return false;
    default: return false;
  }
}

bool LegacyPatch::Verify(const uint8_t* data, uint32_t length, std::string* message) {
  const uint32_t actual = Crc32(data, length);
  if (actual == crc_) return true;
  if (message) {
    char text[96];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
    *message = text;
  }
  return false;
}

// Ownership of buffer passes in at the call: it ends up inside the returned patch or is deleted
// here, so the caller must not use or free it afterwards.
Patch* ParsePatch(PatchBuffer* buffer, std::string* error) {
  if (!buffer) {
    SetError(error, "Unknown patch type!");
    return nullptr;
  }
  std::string text;
  uint32_t ptch = 0;
  ChunkHeader header;
  if (FindChunk(*buffer, kTagPTCH, ptch, header)) {
    if (buffer->MakeAvailable(ptch, 16)) {
      // Each search starts at the chunk found before it, so the order must be PTCH, MD5_, XFRM.
      // For example, PTCH at 0 puts the next chunk at 16, and an MD5_ chunk of size 40 there puts
      // the following one at 56.
      uint32_t md5 = ptch;
      if (!FindChunk(*buffer, kTagMD5, md5, header) || !buffer->MakeAvailable(md5, 40)) {
        text = "New style patch - couldn't find MD5 chunk";
      } else {
        uint32_t xfrm = md5;
        if (!FindChunk(*buffer, kTagXFRM, xfrm, header) || !buffer->MakeAvailable(xfrm, 12)) {
          text = "New style patch - couldn't find transform chunk";
        } else if (header.size < 12 || uint64_t(xfrm) + header.size > buffer->Size()) {
          // The transform chunk's size word must describe bytes of this patch.
          text = "New style patch - transform chunk size out of range";
        } else {
          // Each successful search overwrites header, so its size is now that of the XFRM chunk.
          return new V2Patch(buffer, ptch, md5, xfrm, header.size);
        }
      }
    }
  } else if (buffer->Size() < kLegacyHeaderSize) {
    text = "Failed to read old-style header - too short?";
  } else if (buffer->MakeAvailable(0, kLegacyHeaderSize)) {
    const uint8_t* b = buffer->Bytes();
    const uint8_t type = b[3];
    if (Get16(b) != kLegacyHeaderSize) {
      text = "Old style patch - header size mismatch";
    } else if (b[2] != 4) {
      text = "Old style patch - version mismatch";
    } else if (LegacyTag(type) == 0) {
      text = "Old style patch - Invalid flag for transform type";
    } else {
      return new LegacyPatch(buffer);
    }
  }
  // No text has been set when the bytes of a PTCH chunk or of the old header could not be loaded.
  if (text.empty()) text = "Unknown patch type!";
  SetError(error, text.c_str());
  delete buffer;
  return nullptr;
}

bool Apply(const void* patch, uint32_t patchLength, void* target, uint32_t targetLength, const void* source,
           uint32_t sourceLength) {
  if (!patch || !target || (!source && sourceLength)) return false;
  PatchBuffer* buffer = PatchBuffer::FromMemory(patch, patchLength);
  Patch* parsed = ParsePatch(buffer, nullptr);
  // ParsePatch has already deleted the buffer on failure, so nothing is left to free.
  if (!parsed) return false;
  // Gives the transforms a non-null source pointer when the source is empty.
  static const uint8_t kEmpty = 0;
  const bool ok = parsed->Apply(source ? static_cast<const uint8_t*>(source) : &kEmpty, sourceLength,
                                static_cast<uint8_t*>(target), targetLength);
  // Deletes the buffer with the patch, but not the caller's patch bytes, which the buffer does not
  // own.
  delete parsed;
  return ok;
}

}  // namespace Kobrinth::Patch
