// Writes the seed corpus of fuzz_archive_open with the archive toolkit:
//   make_archive_open_seeds <folder>
// Plain, sectored (typed, imploded, checksummed, scrambled) and raw-chunk
// archives, small enough for the fuzzer to mutate.
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const uint32_t kSector = 512;  // sector shift 0 keeps the seeds small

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
    const uint32_t flags[] = {KFILE_BLOCK_COMPRESSED, 0x0100, KFILE_BLOCK_COMPRESSED, KFILE_BLOCK_COMPRESSED | 0x00010000};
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
    SetBlock(image, 0, uint32_t(sectored.size()), uint32_t(content.size()), KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
    SetBlock(image, 1, uint32_t(plain.size()), uint32_t(plain.size()), KFILE_BLOCK_IN_USE);
    Write(folder, "rawchunks.vxp", image);
  }
  return 0;
}
