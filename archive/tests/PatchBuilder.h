#pragma once
// Builders of test patches: BSDIFF40 payloads from control entries, the
// run-length packing, and both containers around a payload.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/MD5.h"

namespace kobtest::patch {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// 32-bit sign-magnitude word.
inline uint32_t SM(int64_t v) { return v < 0 ? (0x80000000u | uint32_t(-v)) : uint32_t(v); }
inline void PutTag(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(tag[i]));
}
inline void Append(Bytes& b, const Bytes& more) {
  for (uint8_t c : more) b.push_back(c);
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Control {
  int64_t add;
  int64_t extra;
  int64_t seek;
};

// A BSDIFF40 patch from its three blocks; header words as given.
inline Bytes Bsdiff(const std::vector<Control>& controls, const Bytes& diff, const Bytes& extra, int64_t target) {
  Bytes ctl;
  for (const Control& c : controls) {
    Put32(ctl, SM(c.add));
    Put32(ctl, SM(c.extra));
    Put32(ctl, SM(c.seek));
  }
  Bytes p = Str("BSDIFF40");
  Put32(p, SM(int64_t(ctl.size())));
  Put32(p, 0);
  Put32(p, SM(int64_t(diff.size())));
  Put32(p, 0);
  Put32(p, SM(target));
  Put32(p, 0);
  Append(p, ctl);
  Append(p, diff);
  Append(p, extra);
  return p;
}

// The simplest difference of two buffers: one control entry adding
// target - source over the common length, the rest as extra bytes.
inline Bytes Diff(const Bytes& source, const Bytes& target) {
  const size_t common = std::min(source.size(), target.size());
  Bytes diff(common);
  for (size_t i = 0; i < common; ++i) diff[i] = uint8_t(target[i] - source[i]);
  Bytes extra(target.begin() + common, target.end());
  return Bsdiff({{int64_t(common), int64_t(extra.size()), 0}}, diff, extra, int64_t(target.size()));
}

// Run-length packing: length word (unpacked length + offset), then runs.
inline Bytes RlePack(const Bytes& data, uint32_t offset) {
  Bytes out;
  Put32(out, uint32_t(data.size()) + offset);
  size_t i = 0;
  while (i < data.size()) {
    size_t zeros = 0;
    while (i + zeros < data.size() && data[i + zeros] == 0 && zeros < 128) ++zeros;
    if (zeros >= 2 || (zeros == 1 && i + 1 == data.size())) {
      out.push_back(uint8_t(zeros - 1));
      i += zeros;
      continue;
    }
    size_t n = 0;
    while (i + n < data.size() && n < 128 && !(data[i + n] == 0 && i + n + 1 < data.size() && data[i + n + 1] == 0))
      ++n;
    if (n == 0) n = 1;
    out.push_back(uint8_t(0x80 | (n - 1)));
    for (size_t k = 0; k < n; ++k) out.push_back(data[i + k]);
    i += n;
  }
  return out;
}

inline Bytes Md5(const Bytes& b) {
  Bytes d(16);
  Kobrinth::MD5::Digest(d.data(), b.data(), b.size());
  return d;
}

// A chunked patch: "PTCH", "MD5_", "XFRM" with the transform tag.
inline Bytes ChunkedPatch(const char* transform, const Bytes& payload, const Bytes& source, const Bytes& target) {
  Bytes p;
  PutTag(p, "PTCH");
  Put32(p, 16);
  Put32(p, uint32_t(source.size()));
  Put32(p, uint32_t(target.size()));
  PutTag(p, "MD5_");
  Put32(p, 40);
  const Bytes s = Md5(source), t = Md5(target);
  Append(p, s);
  Append(p, t);
  PutTag(p, "XFRM");
  Put32(p, uint32_t(12 + payload.size()));
  PutTag(p, transform);
  Append(p, payload);
  return p;
}

// A fixed-header patch: 24-byte header then the payload.
inline Bytes LegacyPatch(uint8_t type, uint32_t crc, uint32_t sourceSize, uint32_t targetSize, const Bytes& payload,
                         uint16_t headerSize = 24, uint8_t version = 4) {
  Bytes p;
  p.push_back(uint8_t(headerSize));
  p.push_back(uint8_t(headerSize >> 8));
  p.push_back(version);
  p.push_back(type);
  Put32(p, crc);
  Put32(p, sourceSize);
  Put32(p, targetSize);
  Put32(p, 0);
  Put32(p, 0);
  Append(p, payload);
  return p;
}

}  // namespace kobtest::patch
