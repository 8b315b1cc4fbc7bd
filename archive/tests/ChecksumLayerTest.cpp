// The checksum layer (store mode over writes and reads with gaps, the
// archive's checksum flags) and the write-verify layer's unit rules.

#include <zlib.h>

#include <fstream>

#include "archive/ArchiveTables.h"
#include "archive/ChecksumLayer.h"
#include "archive/tests/WriteTestSupport.h"
#include "core/MD5.h"
#include "core/MD5ToHexString.h"
#include "archive/GlobalState.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

class ChecksumLayerTest : public ArchiveTest {};

// This is the reference value, computed by zlib in one pass over the whole content with the usual
// start value of 0.
uint32_t Crc(const Blob& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// Each case reads 100 bytes, skips the gap and reads the rest to the end. Up to 1024 skipped bytes
// the layer still arrives at the checksums of the whole file; one byte more and neither is stored.
TEST_F(ChecksumLayerTest, ReadsWithGapsCatchUpOnlyWithinTheLimits) {
  const Blob data = Content(5000, 4);
  ToolkitArchive spec;
  ToolkitFile f;
  f.name = "f";
  f.data = data;
  spec.files.push_back(f);
  struct Case {
    uint64_t gap;
    bool finishes;
  } cases[] = {{0, true}, {1024, true}, {1025, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    HKARCHIVE a = Open(spec);
    ASSERT_NE(a, 0u);
    HKFILE h = nullptr;
    // Flag 0x200 puts the checksum layer on a file that is read.
    ASSERT_EQ(KFileOpenFile(a, "f", 0x200, &h), 1);
    // The index is saved while the handle is open, because the entry is looked up after the handle
    // has been closed.
    const uint32_t index = uint32_t(h->file->entryIndex);
    Blob got(5000);
    uint32_t n = 0;
    ASSERT_TRUE(KFileReadFileAt(h, got.data(), 0, 100, &n));
    // With a gap of 1024 this read starts at 1124 and takes 3876 bytes, so it ends exactly at
    // 5000.
    ASSERT_TRUE(KFileReadFileAt(h, got.data(), 100 + c.gap, uint32_t(4900 - c.gap), &n));
    KFileCloseFile(h);
    const FileEntry e = GetBlockEntry(ArchiveOf(a), index);
    uint8_t md5[16];
    Kobrinth::MD5::Digest(md5, data.data(), data.size());
    // Comparing the match with the expected flag also checks the negative case: a run that didn't
    // finish must not leave a correct value behind.
    EXPECT_EQ(e.crc32 == Crc(data), c.finishes);
    EXPECT_EQ(memcmp(e.md5, md5, 16) == 0, c.finishes);
    KFileCloseArchive(a);
    Forget(a);
  }
}

// Bit 1 selects the CRC and bit 4 the MD5, so 5 asks for both and 0 for neither.
TEST_F(ChecksumLayerTest, TheArchiveFlagsChooseTheChecksums) {
  struct Case {
    uint32_t flags;
    bool crc, md5;
  } cases[] = {{0, false, false}, {1, true, false}, {4, false, true}, {5, true, true}};
  const Blob data = Content(7000, 8);
  uint8_t md5[16];
  Kobrinth::MD5::Digest(md5, data.data(), data.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    HKARCHIVE a = CreateArchive(Path("flags" + std::to_string(c.flags) + ".vxp"));
    // The flags are set before the first file is added, so both files are written under them.
    ASSERT_TRUE(KFileSetChecksumFlags(a, c.flags));
    ASSERT_TRUE(Put(a, "f", data, KFILE_BLOCK_COMPRESSED, 999));
    ASSERT_TRUE(Put(a, "empty", Blob{}, 0));
    Archive* ar = ArchiveOf(a);
    const FileEntry e =
        GetBlockEntry(ar, uint32_t(FindHashEntry(ar, "f", true) >= 0
                                       ? ar->hashEntries[size_t(FindHashEntry(ar, "f", true))].blockIndex
                                       : 0));
    // A checksum that was not selected must not match the content either.
    EXPECT_EQ(e.crc32 == Crc(data), c.crc);
    EXPECT_EQ(memcmp(e.md5, md5, 16) == 0, c.md5);
    // A zero-length file never finishes: its values stay zero.
    const FileEntry empty = GetBlockEntry(ar, ar->hashEntries[size_t(FindHashEntry(ar, "empty", true))].blockIndex);
    EXPECT_EQ(empty.crc32, 0u);
    KFileCloseArchive(a);
  }
}

TEST_F(ChecksumLayerTest, WriteVerifyTakesWholeUnitsAndReadsThemBack) {
  // The align unit above the write verification turns writes at any offset
  // into whole units (the last one cut at the end).
  const std::string path = Path("big.bin");
  // The model is an in-memory copy of the file. Each write goes to both, and they must be equal at
  // the end.
  std::string model(4u << 20, '\0');
  {
    std::ofstream out(path, std::ios::binary);
    out.write(model.data(), std::streamsize(model.size()));
  }
  HKFILE h = nullptr;
  // The path is opened without an archive, and the expected result is 2 where files opened from an
  // archive give 1.
  ASSERT_EQ(KFileOpenFile(0, path.c_str(), 9 | 0x4 | 0x80, &h), 2);
  const Blob piece = Content(0x180000, 3);
  // Each write takes its bytes from the start of the piece, so data landing at a wrong offset
  // shows up in the comparison. The model grows with zeros when a write passes its end.
  auto write = [&](uint64_t at, uint32_t n) {
    KFileSetFilePosition(h, at);
    EXPECT_TRUE(KFileWriteFile(h, piece.data(), n)) << at;
    if (model.size() < at + n) model.resize(at + n, '\0');
    memcpy(model.data() + at, piece.data(), n);
  };
  write(0, uint32_t(piece.size()));         // 1.5 MiB inside the file
  write(0x80000, 0x100000);                 // not on a unit
  write(3u << 20, uint32_t(piece.size()));  // reaches past the end
  // 3 MiB + 1.5 MiB = 4.5 MiB, which is 0x480000. The handle must report the new size before it is
  // closed.
  EXPECT_EQ(KFileGetFileSize(h), 0x480000u);
  // This goes back to 1 MiB after the file has grown and overwrites the ends of the first two
  // writes.
  write(1u << 20, 0x100000);
  // The file is closed before it is read back through a separate stream, so nothing can remain
  // pending in the handle.
  KFileCloseFile(h);
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(all.size(), 0x480000u);
  EXPECT_TRUE(all == model);
}

// The callback is a plain function without a context argument, so it leaves its report in globals.
// A later report replaces an earlier one.
std::string g_reportName, g_reportText;
void CaptureReport(const char* name, const char* text) {
  g_reportName = name;
  g_reportText = text;
}

TEST_F(ChecksumLayerTest, VerifyModeReportsABrokenFileOnlyAfterTheRepair) {
  const Blob data = Content(5000, 6);
  ToolkitArchive spec;
  ToolkitFile f;
  f.name = "signed";
  f.data = data;
  spec.files.push_back(f);
  HKARCHIVE a = Open(spec);
  ASSERT_NE(a, 0u);
  uint8_t good[16], bad[16];
  Kobrinth::MD5::Digest(good, data.data(), data.size());
  memcpy(bad, good, 16);
  // One changed byte is enough to make the signature wrong while the content stays intact.
  bad[0] ^= 0xFF;
  KFileSetSignatureCallback(CaptureReport);
  KFileSetSignatureCheck(1);
  g_reportText.clear();
  // A matching file: the read succeeds and the signature flag is cleared.
  ASSERT_TRUE(SetFileSignature("signed", good));
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "signed", 0, &h), 1);
  Blob got(5000);
  uint32_t n = 0;
  EXPECT_TRUE(KFileReadFileAt(h, got.data(), 0, 5000, &n));
  KFileCloseFile(h);
  EXPECT_FALSE(KFileGetSignatureFlag("signed"));
  EXPECT_TRUE(g_reportText.empty());
  // A mismatch on a whole read: first silent (the reader repairs), then reported.
  ASSERT_TRUE(SetFileSignature("signed", bad));
  ASSERT_EQ(KFileOpenFile(a, "signed", 0, &h), 1);
  EXPECT_FALSE(KFileReadFileAt(h, got.data(), 0, 5000, &n));
  EXPECT_TRUE(g_reportText.empty());
  // The mark that a repair has been tried is set by hand, so the second failing read is the one
  // that must report.
  h->file->repaired = 1;
  EXPECT_FALSE(KFileReadFileAt(h, got.data(), 0, 5000, &n));
  KFileCloseFile(h);
  char hex[33];
  Kobrinth::MD5ToHexString(good, hex, sizeof hex);
  EXPECT_EQ(g_reportName, "signed");
  // Searching backwards from position 0 is a test for a prefix. The report begins with the MD5 of
  // the data actually read, not with the signature that was expected.
  EXPECT_EQ(g_reportText.rfind(std::string(hex) + " 5000 0\n", 0), 0u) << g_reportText;
  EXPECT_NE(g_reportText.find(Path("a.vxp")), std::string::npos);
  // Neither setting is tied to an archive handle, so both are reset to keep later tests
  // unaffected.
  KFileSetSignatureCheck(0);
  KFileSetSignatureCallback(nullptr);
}

}  // namespace
}  // namespace kobtest::vexpak
