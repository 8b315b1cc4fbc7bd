#pragma once
// Helpers of the reader tests on top of the archive toolkit: the stored form
// of a sectored file (sector offset table, compressed or imploded sectors,
// a sector checksum table, scrambling), MD5 block tables, and the patch of
// a block entry's sizes and flags after the image is built.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveHeader.h"
#include "archive/ArchiveTables.h"
#include "archive/Compression.h"
#include "archive/FileEntry.h"
#include "archive/HashString.h"
#include "archive/tests/ArchiveToolkit.h"
#include "archive/tests/DclTestEncoder.h"
#include "core/ChannelLog.h"
#include "core/MD5.h"

namespace kobtest::vexpak {

using Blob = std::vector<uint8_t>;

struct SectorOptions {
  uint32_t sectorSize = 4096;
  bool implode = false;      // DCL sectors (entry flag 0x0100) instead of typed ones (0x0200)
  bool checksums = false;    // a sector checksum table behind the sectors
  uint32_t key = 0;          // scramble key (0: not scrambled)
  bool forceStored = false;  // keep every sector stored
};

inline uint32_t SectorChecksum(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = static_cast<uint32_t>(adler32(0, bytes, length));
  return sum ? sum : 0xFFFFFFFFu;
}

inline Blob CompressBlock(const uint8_t* data, uint32_t length, bool implode) {
  if (implode) {
    Blob out = kobtest::dcl::Implode(data, length);
    if (out.size() >= length) return Blob(data, data + length);
    return out;
  }
  Blob out(length + 64);
  uint32_t produced = static_cast<uint32_t>(out.size());
  uint8_t flag = 0;
  System_KComp::Step step{KCOMP_TYPE_ZLIB, 0};
  if (!System_KComp::Compress(out.data(), &produced, &flag, data, length, 1, &step))
    throw std::runtime_error("compress failed");
  out.resize(produced);
  return out;
}

// The stored form of content in sectors.
inline Blob BuildSectored(const Blob& content, const SectorOptions& o) {
  const uint32_t ss = o.sectorSize;
  const uint32_t n = content.empty() ? 1 : static_cast<uint32_t>((content.size() - 1) / ss + 1);
  std::vector<Blob> sectors;
  std::vector<uint32_t> sums;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(ss, content.size() - size_t(i) * ss));
    const uint8_t* p = content.data() + size_t(i) * ss;
    Blob s = o.forceStored ? Blob(p, p + length) : CompressBlock(p, length, o.implode);
    sums.push_back(SectorChecksum(s.data(), static_cast<uint32_t>(s.size())));
    if (o.key) Kobrinth::Vexpak::ScrambleBlock(s.data(), s.size() & ~size_t(3), o.key + i);
    sectors.push_back(std::move(s));
  }
  const uint32_t entries = n + 1 + (o.checksums ? 1 : 0);
  std::vector<uint32_t> table(entries);
  uint32_t at = entries * 4;
  for (uint32_t i = 0; i < n; ++i) {
    table[i] = at;
    at += static_cast<uint32_t>(sectors[i].size());
  }
  table[n] = at;
  Blob sumStored;
  if (o.checksums) {
    sumStored = CompressBlock(reinterpret_cast<const uint8_t*>(sums.data()), n * 4, false);
    table[n + 1] = at + static_cast<uint32_t>(sumStored.size());
  }
  if (o.key) Kobrinth::Vexpak::ScrambleBlock(table.data(), table.size() * 4, o.key - 1);
  Blob out(reinterpret_cast<uint8_t*>(table.data()), reinterpret_cast<uint8_t*>(table.data()) + entries * 4);
  for (const Blob& s : sectors) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), sumStored.begin(), sumStored.end());
  return out;
}

// Stored bytes followed by one MD5 per block of B bytes.
inline Blob WithMD5Table(const Blob& stored, uint32_t B) {
  Blob out = stored;
  for (size_t at = 0; at < stored.size(); at += B) {
    uint8_t digest[16];
    Kobrinth::MD5::Digest(digest, stored.data() + at, std::min<size_t>(B, stored.size() - at));
    out.insert(out.end(), digest, digest + 16);
  }
  return out;
}

inline Blob ReadImageBytes(const Image& image, uint64_t offset, size_t count) {
  Blob out(count, 0);
  for (const auto& [start, data] : image.segments)
    for (size_t i = 0; i < data.size(); ++i)
      if (start + i >= offset && start + i < offset + count) out[start + i - offset] = data[i];
  return out;
}

// Rewrites block i's stored size, file size and flags (uncompressed block
// tables only) and refreshes the format-3 table and header MD5s.
inline void SetBlock(Image& image, uint32_t index, uint32_t storedSize, uint32_t fileSize, uint32_t flags) {
  const Layout& L = image.layout;
  const uint64_t at = L.base + L.blockTablePos;
  Blob table = ReadImageBytes(image, at, size_t(L.blockCount) * 16);
  Kobrinth::Vexpak::UnscrambleBlock(table.data(), table.size(), Kobrinth::Vexpak::BlockTableKey());
  auto put = [&](size_t off, uint32_t v) { memcpy(table.data() + size_t(index) * 16 + off, &v, 4); };
  put(4, storedSize);
  put(8, fileSize);
  put(12, flags);
  Blob plain = table;
  Kobrinth::Vexpak::ScrambleBlock(table.data(), table.size(), Kobrinth::Vexpak::BlockTableKey());
  image.Patch(at, table.data(), table.size());
  if (L.headerSize >= Kobrinth::Vexpak::kFullHeaderSize) {
    Blob raw = ReadImageBytes(image, L.base, Kobrinth::Vexpak::kFullHeaderSize);
    Kobrinth::Vexpak::ArchiveHeader h;
    Kobrinth::Vexpak::DecodeArchiveHeader(raw.data(), &h);
    Kobrinth::MD5::Digest(h.blockTableMD5, table.data(), table.size());
    Kobrinth::Vexpak::EncodeArchiveHeader(h, raw.data());
    image.Patch(L.base, raw.data(), 192);
    image.RefreshHeaderMD5();
  }
}

// The repair-on-demand log of the log folder `dir`, after the log files are
// closed (so that everything written is on disk); "" when there is none.
inline std::string ReadRepairLog(const std::string& dir) {
  Kobrinth::Log::CloseAllFiles();
  std::ifstream in(dir + "/Logs/repair-on-demand.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An archive of one file, `name`, holding `data` as it is; its block entry
// then claims the given stored size, file size and flags.
inline Image BuildOneFileArchive(const std::string& name, const Blob& data, uint32_t storedSize, uint32_t fileSize,
                                 uint32_t flags) {
  ToolkitArchive spec;
  ToolkitFile f;
  f.name = name;
  f.data = data;
  spec.files.push_back(f);
  Image image = BuildArchive(spec);
  SetBlock(image, 0, storedSize, fileSize, flags);
  return image;
}

inline Blob Pattern(size_t size, uint32_t seed = 1) {
  // Compressible by every codec: runs of 1 to 16 equal bytes from a small alphabet.
  Blob b(size);
  uint32_t x = seed * 2654435761u + 12345;
  size_t i = 0;
  while (i < size) {
    x = x * 1103515245u + 12345;
    uint8_t c = static_cast<uint8_t>("abcdefgh"[(x >> 16) & 7]);
    size_t run = 1 + ((x >> 8) & 15);
    for (size_t k = 0; k < run && i < size; ++k) b[i++] = c;
  }
  return b;
}

}  // namespace kobtest::vexpak
