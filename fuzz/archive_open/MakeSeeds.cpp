// Writes the seed corpus of fuzz_archive_open with the archive toolkit:
//   make_archive_open_seeds <folder>
// Plain, sectored (typed, imploded, checksummed, scrambled) and raw-chunk
// archives, small enough for the fuzzer to mutate.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileCreate.h"
#include "archive/LittleEndian.h"
#include "archive/NewFormatTables.h"
#include "core/MD5.h"

#include "archive/FileEntry.h"
#include "archive/HashString.h"
#include "archive/tests/ArchiveToolkit.h"
#include "archive/tests/ReadTestSupport.h"

using namespace kobtest::vexpak;
using namespace Kobrinth::Vexpak;

namespace {

ToolkitFile Stored(const std::string& name, const Blob& stored) {
  ToolkitFile f;
  f.name = name;
  f.data = stored;
  return f;
}

void Write(const std::string& folder, const char* name, Image image) { WriteImage(image, folder + "/" + name); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A format-3 archive written by the library (new-format tables included),
// and hostile copies with one field of those tables changed.
void NewFormatSeeds(const std::string& folder) {
  const std::string path = folder + "/newformat.vxp";
  KFileArchiveParams params;
  params.sectorSize = 512;
  params.newFormat = 1;
  HKARCHIVE h = 0;
  if (!KFileCreateNewArchive(path.c_str(), 0, 0, &h, &params)) return;
  const char* names[] = {"a.txt", "dir\\b.bin", "dir\\c.bin"};
  for (int i = 0; i < 3; ++i) {
    Blob data = Pattern(200 + 300 * i, uint32_t(10 + i));
    HKFILE f = nullptr;
    if (KFileCreateFile(h, names[i], uint32_t(data.size()), i ? uint32_t(KFILE_BLOCK_COMPRESSED) : 0u, &f) && f) {
      KFileWriteFile(f, data.data(), uint32_t(data.size()));
      KFileCloseFile(f);
    }
  }
  KFileCloseArchive(h);
  const std::vector<uint8_t> good = ReadFile(path);
  if (good.size() < 208) return;
  const uint64_t bet = Get64(good.data() + 52), het = Get64(good.data() + 60);
  if (!bet || !het || bet + 40 > good.size() || het + 40 > good.size()) return;
  struct Hostile {
    const char* name;
    uint64_t at;  // file offset of a u32 field
    uint32_t value;
    bool header;  // a header field: the header MD5 is made anew
  };
  const Hostile cases[] = {
      {"nf-het-signature.vxp", het, 0x1A544549, false},    {"nf-bet-signature.vxp", bet, 0x1A544543, false},
      {"nf-het-expanded.vxp", het + 8, 0x7FFFFFFF, false}, {"nf-bet-expanded.vxp", bet + 8, 3, false},
      {"nf-het-data.vxp", het + 16, 0xFFFFFFFF, false},    {"nf-bet-data.vxp", bet + 28, 0x00010000, false},
      {"nf-het-size.vxp", 92, 0xFFFFFF00, true},           {"nf-bet-size.vxp", 100, 11, true},
      {"nf-bet-position.vxp", 52, 0xFFFFFFF0, true},
  };
  for (const Hostile& c : cases) {
    std::vector<uint8_t> bytes = good;
    Put32(bytes.data() + c.at, c.value);
    if (c.header) Kobrinth::MD5::Digest(bytes.data() + 192, bytes.data(), 192);
    WriteFile(folder + "/" + c.name, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const uint32_t kSector = 512;  // sector shift 0 keeps the seeds small

  // A small archive whose block table declares a 2 GiB file: a whole-file
  // load must not allocate what the table claims before the bytes arrive.
  Write(folder, "load-file-declares-2gib.vxp",
        BuildOneFileArchive("declares-2gib.bin", Pattern(1200), 0x80000000u, 0x80000000u, KFILE_BLOCK_IN_USE));
  {  // Stored and one-piece files, listfile and attributes.
    ToolkitArchive a;
    a.sectorShift = 0;
    a.files.push_back(Stored("readme.txt", Blob{'h', 'e', 'l', 'l', 'o'}));
    ToolkitFile one = Stored("one.bin", Pattern(700, 1));
    one.compressOnePiece = true;
    a.files.push_back(one);
    a.attributeFlags = 7;
    Write(folder, "plain.vxp", BuildArchive(a));
  }
  {  // Sectored files of every reading kind.
    ToolkitArchive a;
    a.sectorShift = 0;
    Blob content = Pattern(3 * kSector + 17, 2);
    SectorOptions typed;
    typed.sectorSize = kSector;
    SectorOptions imploded = typed;
    imploded.implode = true;
    SectorOptions checked = typed;
    checked.checksums = true;
    SectorOptions scrambled = checked;
    scrambled.key = HashString("s.bin", HASH_TYPE_FILE_KEY);
    a.files.push_back(Stored("z.bin", BuildSectored(content, typed)));
    a.files.push_back(Stored("d.bin", BuildSectored(content, imploded)));
    a.files.push_back(Stored("c.bin", BuildSectored(content, checked)));
    a.files.push_back(Stored("dir\\s.bin", BuildSectored(content, scrambled)));
    Image image = BuildArchive(a);
    const uint32_t flags[] = {KFILE_BLOCK_COMPRESSED, 0x0100, KFILE_BLOCK_COMPRESSED,
                              KFILE_BLOCK_COMPRESSED | 0x00010000};
    for (uint32_t i = 0; i < 4; ++i)
      SetBlock(image, i, uint32_t(a.files[i].data.size()), uint32_t(content.size()), KFILE_BLOCK_IN_USE | flags[i]);
    Write(folder, "sectors.vxp", image);
  }
  {  // Format 3 with raw chunks: every file is followed by its MD5 table.
    ToolkitArchive a;
    a.version = 3;
    a.sectorShift = 0;
    a.rawChunkSize = 64;
    Blob content = Pattern(2 * kSector + 3, 3);
    SectorOptions typed;
    typed.sectorSize = kSector;
    Blob sectored = BuildSectored(content, typed);
    Blob plain = Pattern(300, 4);
    a.files.push_back(Stored("m.bin", WithMD5Table(sectored, 64)));
    a.files.push_back(Stored("p.txt", WithMD5Table(plain, 64)));
    Image image = BuildArchive(a);
    SetBlock(image, 0, uint32_t(sectored.size()), uint32_t(content.size()),
             KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
    SetBlock(image, 1, uint32_t(plain.size()), uint32_t(plain.size()), KFILE_BLOCK_IN_USE);
    Write(folder, "rawchunks.vxp", image);
  }
  NewFormatSeeds(folder);
  return 0;
}
