/*
 * Builds complete archives in memory from a description, lets tests damage them, and writes them
 * to disk. BuildArchive turns the files, the listfile and the attributes into blocks, places them,
 * derives the tables and the header from those places, and returns an Image: a list of segments
 * with file offsets, a total size and the layout. Nothing is stored for the gaps between segments,
 * so an image may span more than 4 GiB. Patches and truncation change the finished image and leave
 * its layout as built, so digests must be refreshed after a header patch if they are to match.
 * Failures are thrown as exceptions.
 */
#include "archive/tests/ArchiveToolkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "archive/ArchiveHeader.h"
#include "archive/ArchiveTables.h"
#include "archive/Compression.h"
#include "archive/FileEntry.h"
#include "archive/HashString.h"
#include "archive/LittleEndian.h"
#include "core/MD5.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

// One stored file. Its place in the vector of blocks is the block index that the hash table refers
// to, so the order must not change once the vector is filled.
struct Block {
  std::string name;
  std::vector<uint8_t> stored;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  uint16_t locale = 0;
  uint8_t platform = 0;
  // A negative value means that the block follows directly after the one before it.
  int64_t position = -1;
};

std::vector<uint8_t> CompressZlib(const std::vector<uint8_t>& source) {
  if (source.empty()) return source;
  // The 64 spare bytes leave room for data that grows a little when compressed.
  std::vector<uint8_t> out(source.size() + 64);
  uint32_t length = uint32_t(out.size());
  uint8_t flag = 0;
  System_KComp::Step step{KCOMP_TYPE_ZLIB, 0};
  if (!System_KComp::Compress(out.data(), &length, &flag, source.data(), uint32_t(source.size()), 1, &step))
    throw std::runtime_error("toolkit: compression failed");
  // The length goes in as the room available and comes back as the size used, so the spare room is
  // cut off here.
  out.resize(length);
  return out;
}

// Compressed when asked and smaller, then scrambled with the key.
std::vector<uint8_t> StoreTable(const std::vector<uint8_t>& table, bool compress, uint32_t key) {
  std::vector<uint8_t> stored = compress ? CompressZlib(table) : table;
  // Scrambling comes after compression, so a reader has to unscramble the stored bytes before it
  // can decompress them.
  ScrambleBlock(stored.data(), stored.size(), key);
  return stored;
}

}  // namespace

// Reads little-endian: the bytes 78 56 34 12 give 0x12345678. An offset too near the end throws
// through at() instead of reading past the vector.
uint32_t Get32(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b.at(o)) | (uint32_t(b.at(o + 1)) << 8) | (uint32_t(b.at(o + 2)) << 16) |
         (uint32_t(b.at(o + 3)) << 24);
}
void Set32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  // This is the bounds check: at() throws if the last of the four bytes is outside, before Put32
  // writes through a bare pointer.
  b.at(o + 3);
  Put32(b.data() + o, v);
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string ListfileText(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\r\n";
  return text;
}

// File i of the description becomes block i, followed by the listfile and then the attributes; the
// attribute arrays rely on this order. The hash count must be a power of two, because count - 1
// serves as the slot mask, and it must leave a slot for each block.
Image BuildArchive(const ToolkitArchive& spec) {
  Image image;
  Layout& L = image.layout;
  L.headerSize = spec.headerSize ? spec.headerSize : HeaderSizeForVersion(spec.version);

  std::vector<Block> blocks;
  std::vector<std::string> listNames;
  for (const ToolkitFile& f : spec.files) {
    Block b;
    b.name = f.name;
    b.fileSize = f.data.size();
    b.flags = KFILE_BLOCK_IN_USE | f.extraFlags;
    // An empty file is stored plain and without the compression flags, even when compression is
    // asked for.
    if (f.compressOnePiece && !f.data.empty()) {
      b.stored = CompressZlib(f.data);
      b.flags |= KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE;
    } else {
      b.stored = f.data;
    }
    b.locale = f.locale;
    b.platform = f.platform;
    b.position = f.position;
    blocks.push_back(std::move(b));
    if (f.inListfile) listNames.push_back(f.name);
  }
  if (spec.writeListfile) {
    Block b;
    b.name = "(listfile)";
    std::string text = spec.customListfile ? spec.listfileText : ListfileText(listNames);
    b.stored = Bytes(text);
    b.fileSize = text.size();
    b.flags = KFILE_BLOCK_IN_USE;
    blocks.push_back(std::move(b));
  }
  if (spec.customAttributes) {
    Block b;
    b.name = "(attributes)";
    b.stored = spec.attributesContent;
    b.fileSize = b.stored.size();
    b.flags = KFILE_BLOCK_IN_USE;
    blocks.push_back(std::move(b));
  } else if (spec.attributeFlags) {
    // The attributes file is itself a block but is not in the list yet, hence the + 1. Two files
    // and a listfile give n = 4.
    const uint32_t n = uint32_t(blocks.size() + 1);
    const uint32_t fl = spec.attributeFlags;
    std::vector<uint8_t> a(8);
    Put32(a.data(), 100);
    Put32(a.data() + 4, fl);
    // Blocks past the described files, such as the listfile, have no attributes to give; the null
    // result makes their values zero.
    auto entry = [&](uint32_t i) -> const ToolkitFile* { return i < spec.files.size() ? &spec.files[i] : nullptr; };
    if (fl & 1)
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t w[4] = {};
        if (entry(i)) Put32(w, entry(i)->crc32);
        a.insert(a.end(), w, w + 4);
      }
    if (fl & 2)
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t w[8] = {};
        if (entry(i)) Put64(w, entry(i)->fileTime);
        a.insert(a.end(), w, w + 8);
      }
    if (fl & 4)
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t w[16] = {};
        if (entry(i)) memcpy(w, entry(i)->md5, 16);
        a.insert(a.end(), w, w + 16);
      }
    if (fl & 8) {
      // One bit for each block except the attributes file itself, rounded up to bytes: (n + 6) / 8
      // equals n - 1 divided by 8 and rounded up. So n = 9 takes 1 byte and n = 10 takes 2.
      std::vector<uint8_t> bits((n + 6) / 8);
      // Bits fill each byte from the top: block 0 is 0x80 of byte 0, and block 9 is 0x40 of byte
      // 1.
      for (uint32_t i = 0; i + 1 < n; ++i)
        if (entry(i) && entry(i)->delta) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
      a.insert(a.end(), bits.begin(), bits.end());
    }
    Block b;
    b.name = "(attributes)";
    b.fileSize = a.size();
    b.stored = std::move(a);
    b.flags = KFILE_BLOCK_IN_USE;
    blocks.push_back(std::move(b));
  }
  L.blockCount = uint32_t(blocks.size());

  // The archive base: after a user-data header and its data, or after junk.
  uint64_t base = spec.prefixBytes;
  if (spec.userDataSize) {
    // Rounds up to a multiple of 512: a sum of 512 stays, 513 becomes 1024. The prefix size is
    // ignored when there is user data.
    base = (uint64_t(spec.userDataSize) + kUserDataHeaderSize + 511) & ~uint64_t(511);
    std::vector<uint8_t> u(kUserDataHeaderSize + spec.userDataSize, 'u');
    Put32(u.data(), kUserDataMagic);
    Put32(u.data() + 4, spec.userDataSize);
    Put32(u.data() + 8, uint32_t(base));
    image.segments.emplace_back(0, std::move(u));
  } else if (base) {
    image.segments.emplace_back(0, std::vector<uint8_t>(base, 'Z'));
  }
  L.base = base;

  // File data, then the tables after the highest end.
  uint64_t next = L.headerSize, end = L.headerSize;
  bool needExt = spec.extendedTable;
  for (Block& b : blocks) {
    // The running position also follows an explicit one: after 8 bytes placed at 2^32 + 4096, the
    // next block without a position goes to 2^32 + 4104.
    uint64_t pos = b.position >= 0 ? uint64_t(b.position) : next;
    L.filePositions.push_back(pos);
    if (!b.stored.empty()) image.segments.emplace_back(base + pos, b.stored);
    next = pos + b.stored.size();
    // An explicit position may lie below earlier data, so the highest end is tracked apart from
    // the running position. The tables then never overlap file data.
    end = std::max(end, next);
    if (pos >> 32) needExt = true;
  }

  // Filling with 0xFF gives each slot the block index 0xFFFFFFFF, which marks it as empty.
  std::vector<uint8_t> hash(size_t(spec.hashCount) * 16, 0xFF);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    const char* name = blocks[i].name.c_str();
    uint32_t mask = spec.hashCount - 1, slot = HashString(name, HASH_TYPE_TABLE_OFFSET) & mask;
    uint32_t tries = 0;
    // Two bytes of the block index are enough to tell: a used slot holds a small index whose top
    // byte is 0. Index 255, for example, is stored as FF 00 00 00.
    while (hash[16 * size_t(slot) + 12] != 0xFF || hash[16 * size_t(slot) + 15] != 0xFF) {
      slot = (slot + 1) & mask;
      if (++tries > spec.hashCount) throw std::runtime_error("toolkit: hash table full");
    }
    uint8_t* p = hash.data() + 16 * size_t(slot);
    Put32(p, HashString(name, HASH_TYPE_NAME_A));
    Put32(p + 4, HashString(name, HASH_TYPE_NAME_B));
    Put16(p + 8, blocks[i].locale);
    p[10] = blocks[i].platform;
    p[11] = 0;
    Put32(p + 12, i);
  }
  std::vector<uint8_t> block(blocks.size() * 16);
  // Two bytes for each block hold bits 32 to 47 of its position; the block table has room for the
  // low 32 only.
  std::vector<uint8_t> ext(blocks.size() * 2);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    uint8_t* p = block.data() + 16 * size_t(i);
    Put32(p, uint32_t(L.filePositions[i]));
    Put32(p + 4, uint32_t(blocks[i].stored.size()));
    Put32(p + 8, uint32_t(blocks[i].fileSize));
    Put32(p + 12, blocks[i].flags);
    Put16(ext.data() + 2 * i, uint16_t(L.filePositions[i] >> 32));
  }
  // The hook sees plain tables. Stored sizes and MD5s are computed afterwards, so they match
  // whatever it leaves behind.
  if (spec.tamperTables) spec.tamperTables(hash, block);
  std::vector<uint8_t> hashStored = StoreTable(hash, spec.compressHashTable, HashTableKey());
  std::vector<uint8_t> blockStored = StoreTable(block, spec.compressBlockTable, BlockTableKey());
  L.hashTablePos = end;
  L.hashTableStored = hashStored.size();
  L.blockTablePos = end + hashStored.size();
  L.blockTableStored = blockStored.size();
  // Position 0 means that there is no extended table. When present it comes last and is stored
  // neither compressed nor scrambled.
  L.extTablePos = needExt ? L.blockTablePos + blockStored.size() : 0;
  L.archiveSize = needExt ? L.extTablePos + ext.size() : L.blockTablePos + blockStored.size();

  ArchiveHeader h;
  h.magic = kHeaderMagic;
  h.headerSize = L.headerSize;
  h.archiveSize32 = uint32_t(L.archiveSize);
  h.version = spec.version;
  h.sectorShift = spec.sectorShift;
  h.hashTablePos32 = uint32_t(L.hashTablePos);
  h.blockTablePos32 = uint32_t(L.blockTablePos);
  h.hashCount = spec.hashCount;
  h.blockCount = L.blockCount;
  // Position bits above 32 have fields only from version 1 on, so with version 0 they are dropped.
  if (spec.version >= 1) {
    h.extBlockTablePos = L.extTablePos;
    h.hashTablePosHigh = uint16_t(L.hashTablePos >> 32);
    h.blockTablePosHigh = uint16_t(L.blockTablePos >> 32);
  }
  if (spec.version >= 2) h.archiveSize64 = L.archiveSize;
  if (spec.version >= 3) {
    // These are the stored sizes, after compression, and the MD5s below also cover the bytes as
    // they lie in the file.
    h.hashTableSize = hashStored.size();
    h.blockTableSize = blockStored.size();
    h.extBlockTableSize = needExt ? ext.size() : 0;
    h.rawChunkSize = spec.rawChunkSize;
    Kobrinth::MD5::Digest(h.blockTableMD5, blockStored.data(), blockStored.size());
    Kobrinth::MD5::Digest(h.hashTableMD5, hashStored.data(), hashStored.size());
    if (needExt) Kobrinth::MD5::Digest(h.extBlockTableMD5, ext.data(), ext.size());
  }
  uint8_t headerBytes[kFullHeaderSize];
  EncodeArchiveHeader(h, headerBytes);
  // The digest covers bytes 0 to 191 and is placed right behind them, so it can be computed only
  // when all the other fields are encoded.
  if (spec.version >= 3) Kobrinth::MD5::Digest(headerBytes + 192, headerBytes, 192);
  image.segments.emplace_back(
      base, std::vector<uint8_t>(headerBytes, headerBytes + std::min<uint32_t>(L.headerSize, kFullHeaderSize)));
  // A header size above the full one is padded with zeros. This has to happen while the header is
  // still the last segment, before the tables are added.
  if (L.headerSize > kFullHeaderSize) image.segments.back().second.resize(L.headerSize, 0);
  image.segments.emplace_back(base + L.hashTablePos, hashStored);
  image.segments.emplace_back(base + L.blockTablePos, blockStored);
  if (needExt) image.segments.emplace_back(base + L.extTablePos, ext);
  std::sort(image.segments.begin(), image.segments.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  image.size = base + L.archiveSize;
  return image;
}

std::vector<uint8_t> Image::Flat() const {
  // The limit of 64 MiB keeps an image with a far-away file from allocating gigabytes.
  if (size > (uint64_t(64) << 20)) throw std::runtime_error("toolkit: image too large to flatten");
  std::vector<uint8_t> bytes(size, 0);
  for (const auto& [offset, data] : segments)
    if (offset < size) memcpy(bytes.data() + offset, data.data(), std::min<uint64_t>(data.size(), size - offset));
  return bytes;
}

// Overwrites byte by byte in the first segment that covers the offset. A byte in a gap becomes a
// segment of its own. The image size does not change, so bytes patched in at or beyond it are not
// written out.
void Image::Patch(uint64_t offset, const void* bytes, size_t count) {
  const auto* src = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    bool done = false;
    for (auto& [start, data] : segments)
      if (offset + i >= start && offset + i < start + data.size()) {
        data[offset + i - start] = src[i];
        done = true;
        break;
      }
    if (!done) segments.emplace_back(offset + i, std::vector<uint8_t>{src[i]});
  }
}

void Image::Patch16(uint64_t offset, uint16_t v) {
  uint8_t b[2];
  Put16(b, v);
  Patch(offset, b, 2);
}
void Image::Patch32(uint64_t offset, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  Patch(offset, b, 4);
}
void Image::Patch64(uint64_t offset, uint64_t v) {
  uint8_t b[8];
  Put64(b, v);
  Patch(offset, b, 8);
}

// Call it after the last change to the first 192 header bytes. It expects a header of at least 208
// bytes; with a shorter one the digest would land on whatever follows the header.
void Image::RefreshHeaderMD5() {
  std::vector<uint8_t> header(192);
  for (const auto& [start, data] : segments)
    for (size_t i = 0; i < data.size(); ++i)
      if (start + i >= layout.base && start + i < layout.base + 192) header[start + i - layout.base] = data[i];
  uint8_t digest[16];
  Kobrinth::MD5::Digest(digest, header.data(), header.size());
  Patch(layout.base + 192, digest, 16);
}

void Image::Truncate(uint64_t newSize) {
  size = newSize;
  for (auto& [start, data] : segments) {
    // Segments past the cut stay in the list but are empty, and the loops over segments pass over
    // them.
    if (start >= newSize)
      data.clear();
    else if (start + data.size() > newSize)
      data.resize(newSize - start);
  }
}

void WriteImage(const Image& image, const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("toolkit: cannot create " + path);
  // Setting the size first turns the gaps into holes that read as zeros, and it makes a file
  // system that cannot hold the size fail before any data is written.
  bool ok = ::ftruncate(fd, off_t(image.size)) == 0;
  for (const auto& [offset, data] : image.segments) {
    // After a failure the remaining segments are skipped rather than thrown out of, so that the
    // descriptor is closed before the exception leaves.
    if (!ok || data.empty() || offset >= image.size) continue;
    size_t count = std::min<uint64_t>(data.size(), image.size - offset);
    // A short write counts as a failure too.
    ok = ::pwrite(fd, data.data(), count, off_t(offset)) == ssize_t(count);
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("toolkit: cannot write " + path);
}

std::string WriteArchive(const ToolkitArchive& archive, const std::string& path) {
  WriteImage(BuildArchive(archive), path);
  return path;
}

}  // namespace kobtest::vexpak
