#pragma once
// Small disk helpers the partial files share (PartialFile.cpp,
// SplitPartialFile.cpp): little-endian fields of their trailers and
// metadata headers, the file stack below streaming, a file's length, and
// reads and writes that succeed only when every byte moved. The file calls
// block on the disk; failures come back as false.

#include <cstdint>

#include "core/File.h"
#include "core/FileLayer.h"

namespace Kobrinth::Storage::StorageIO {

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The file stack without the streaming layer: partial files live on disk.
inline File::LayerRef BelowStreaming() {
  File::LayerRef below;
  File::AcquireStackBelowStreaming(below);
  return below;
}

// The caller's stack when it gave one, else the stack below streaming.
inline File::LayerRef StackOr(File::LayerRef* layers) { return layers && layers->Get() ? *layers : BelowStreaming(); }

// The length of an open file.
inline bool FileLength(File::StreamRecord* file, uint64_t& length) {
  File::FileInfo info{};
  if (!File::GetFileInfo(file, &info)) return false;
  length = info.size;
  return true;
}

inline bool ReadExactOn(File::LayerRef& stack, File::StreamRecord* file, void* buffer, uint64_t offset,
                        uint32_t count) {
  uint32_t got = count;
  return File::ReadAtOnStack(&stack, file, buffer, static_cast<int64_t>(offset), &got) && got == count;
}

inline bool WriteExactOn(File::LayerRef& stack, File::StreamRecord* file, const void* buffer, uint64_t offset,
                         uint32_t count) {
  uint32_t put = count;
  return File::WriteAtOnStack(&stack, file, buffer, static_cast<int64_t>(offset), &put) && put == count;
}

// File versions are compared by magnitude: a version and its negation match.
inline int64_t Magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

}  // namespace Kobrinth::Storage::StorageIO
