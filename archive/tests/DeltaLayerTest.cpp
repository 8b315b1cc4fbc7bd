// Files stored as deltas: single and two-level chains over a base in a later
// archive, raw mode, a missing base, an MD5 mismatch at each level and
// hostile metadata.
#include "archive/DeltaLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/PatchBuilder.h"
#include "archive/tests/WriteTestSupport.h"

namespace {

using namespace kobtest::vexpak;
namespace tp = kobtest::patch;
using tp::Bytes;

// The texts are 70, 75 and 79 bytes long, so a size check alone tells which version was served.
// Each step changes words near the start as well as the end.
const std::string kV1 = "version one of the file: alpha beta gamma delta epsilon zeta eta theta";
const std::string kV2 = "version two of the file: alpha BETA gamma delta epsilon zeta eta theta iota";
const std::string kV3 = "version 3 of the file: ALPHA BETA gamma delta epsilon zeta eta theta iota kappa";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Metadata block + chunked patch from source to target.
struct Delta {
  Bytes patch;
  Bytes stored;
};
// The stored bytes begin with a 28-byte block: its own length at offset 0, a flag word at 4, the
// patch length at 8 and the patch MD5 at 12 to 27. The patch follows at 28.
// BrokenChainsFailCleanly edits fields by these offsets, so a change of layout here must be
// carried over there.
Delta MakeDelta(const std::string& source, const std::string& target) {
  Delta d;
  d.patch = tp::ChunkedPatch("BSDP", tp::Diff(B(source), B(target)), B(source), B(target));
  Bytes meta = {28, 0, 0, 0};
  tp::Put32(meta, 0x80000000u);
  tp::Put32(meta, uint32_t(d.patch.size()));
  tp::Append(meta, tp::Md5(d.patch));
  d.stored = meta;
  tp::Append(d.stored, d.patch);
  return d;
}

ToolkitFile DeltaFile(const Bytes& stored, const std::string& target) {
  ToolkitFile f;
  f.name = "bin\\data.bin";
  f.data = stored;
  f.extraFlags = 0x00100000;
  f.delta = true;
  // The recorded MD5 is that of the patched result, not of the bytes in data. That is what lets a
  // delta act as the source of the next one in a two-level chain.
  const Bytes md5 = tp::Md5(B(target));
  std::memcpy(f.md5, md5.data(), 16);
  return f;
}
// Uses the same name as DeltaFile, because a delta and its base are versions of one file spread
// over several archives.
ToolkitFile WholeFile(const std::string& content) {
  ToolkitFile f = File("bin\\data.bin", content);
  const Bytes md5 = tp::Md5(B(content));
  std::memcpy(f.md5, md5.data(), 16);
  return f;
}

// One archive holding one version; a delta's entry gets the target size.
ToolkitArchive Holding(const ToolkitFile& file, uint64_t fileSize) {
  ToolkitArchive a;
  a.attributeFlags = 1 | 4 | 8;
  a.files.push_back(file);
  // For a whole file both sizes agree and the table stays as built. For a delta, data holds the
  // metadata and patch, so the size in the table has to be replaced.
  if (fileSize != file.data.size())
    a.tamperTables = [fileSize](std::vector<uint8_t>&, std::vector<uint8_t>& blocks) {
      // Offset 8 is the size field of the first block entry, which is enough because the archive
      // holds a single file. fileSize is captured by value since the lambda runs later, after this
      // function has returned.
      Set32(blocks, 8, uint32_t(fileSize));
    };
  return a;
}

class DeltaLayerTest : public ArchiveTest {
 protected:
  // Opens the archives in order (later ones hold the bases).
  HKARCHIVE OpenChain(const std::vector<ToolkitArchive>& archives, uint32_t flags = 0) {
    // Flags go to the first archive alone, and its handle is the one returned, so tests read
    // through the newest version. The index in the file name keeps the archives of one chain
    // apart. With no archives the result is 0.
    HKARCHIVE first = 0;
    for (size_t i = 0; i < archives.size(); ++i) {
      HKARCHIVE h = Open(BuildArchive(archives[i]), i == 0 ? flags : 0, "a" + std::to_string(i) + ".vxp");
      // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
      // void.
      EXPECT_NE(h, 0u) << i;
      if (i == 0) first = h;
    }
    return first;
  }
  // The whole file read at once, or "" when the read fails.
  static bool ReadAll(HKFILE h, std::string* out) {
    const uint64_t size = KFileGetFileSize(h);
    std::string bytes(size_t(size), '\0');
    uint32_t got = 0;
    // A short read counts as a failure too, and out is then left as the caller passed it.
    if (!KFileReadFileAt(h, bytes.data(), 0, uint32_t(size), &got) || got != size) return false;
    *out = bytes;
    return true;
  }
};

TEST_F(DeltaLayerTest, SingleAndTwoLevelChains) {
  const Delta d12 = MakeDelta(kV1, kV2), d23 = MakeDelta(kV2, kV3);
  struct Case {
    const char* name;
    std::vector<ToolkitArchive> archives;
    std::string expect;
  } cases[] = {
      {"base only", {Holding(WholeFile(kV1), kV1.size())}, kV1},
      {"one delta", {Holding(DeltaFile(d12.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())}, kV2},
      {"two deltas",
       {Holding(DeltaFile(d23.stored, kV3), kV3.size()), Holding(DeltaFile(d12.stored, kV2), kV2.size()),
        Holding(WholeFile(kV1), kV1.size())},
       kV3},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, so the archives of one chain cannot supply a base to the
    // next. SetUp, TearDown and the clearing of open_ at the end of the loop belong together.
    SetUp();
    const HKARCHIVE top = OpenChain(c.archives);
    HKFILE h = nullptr;
    ASSERT_TRUE(KFileOpenFile(top, "bin\\data.bin", 0, &h)) << c.name;
    // The size is already that of the target before anything has been read: 75 for one delta, not
    // the length of the stored patch.
    EXPECT_EQ(KFileGetFileSize(h), c.expect.size()) << c.name;
    std::string whole;
    ASSERT_TRUE(ReadAll(h, &whole)) << c.name;
    EXPECT_EQ(whole, c.expect) << c.name;
    // Partial reads are served from the patched file.
    char part[10] = {};
    uint32_t got = 0;
    // Ten bytes from offset 5 of the first version are "on one of ", so a wrong offset or an
    // unpatched source shows up.
    ASSERT_TRUE(KFileReadFileAt(h, part, 5, 10, &got)) << c.name;
    EXPECT_EQ(std::string(part, got), c.expect.substr(5, 10)) << c.name;
    // For the second version this asks for 10 bytes at 72 of 75 and gets 3.
    ASSERT_TRUE(KFileReadFileAt(h, part, c.expect.size() - 3, 10, &got)) << c.name;
    EXPECT_EQ(got, 3u) << c.name << ": clamped to the file";
    uint8_t src[16], dst[16];
    // A plain file has no MD5 pair and the call returns false, so dst is only compared when there
    // is at least one delta.
    EXPECT_EQ(Kobrinth::Vexpak::GetDeltaFileMD5s(h, src, dst), c.archives.size() > 1) << c.name;
    if (c.archives.size() > 1) {
      EXPECT_EQ(Bytes(dst, dst + 16), tp::Md5(B(c.expect))) << c.name;
    }
    KFileCloseFile(h);
    TearDown();
    // gtest runs TearDown once more after the test body, so the handles of this case must not stay
    // in the list.
    open_.clear();
  }
}

TEST_F(DeltaLayerTest, RawModeReadsThePatch) {
  const Delta d12 = MakeDelta(kV1, kV2);
  const HKARCHIVE top =
      OpenChain({Holding(DeltaFile(d12.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())}, 0x2000);
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileOpenFile(top, "bin\\data.bin", 0, &h));
  // Raw mode leaves out the 28-byte metadata block and ignores the target size in the block table:
  // both the size and the bytes are those of the bare patch.
  EXPECT_EQ(KFileGetFileSize(h), d12.patch.size());
  std::string raw;
  ASSERT_TRUE(ReadAll(h, &raw));
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), d12.patch);
  KFileCloseFile(h);
}

TEST_F(DeltaLayerTest, BrokenChainsFailCleanly) {
  const Delta d12 = MakeDelta(kV1, kV2), d23 = MakeDelta(kV2, kV3);
  Delta badPatchMd5 = d12;
  // Byte 12 is the first byte of the patch MD5 in the metadata; the patch itself stays intact.
  badPatchMd5.stored[12] ^= 1;
  Delta badTargetMd5 = d12;
  badTargetMd5.stored[28 + 16 + 8 + 16] ^= 1;  // target MD5 of "MD5_"
  Delta sameMd5s = d12;
  // Copies the source MD5 over the target MD5 that follows it, giving a patch that claims to
  // change nothing.
  std::memcpy(sameMd5s.stored.data() + 28 + 16 + 8 + 16, sameMd5s.stored.data() + 28 + 16 + 8, 16);
  Delta metaCorrupt = d12;
  // Raises the block's recorded length from 28 to 65564 (28 + 0x10000).
  metaCorrupt.stored[2] = 1;
  Delta hugeDelta = d12;
  tp::Bytes size;
  tp::Put32(size, 0x7FFFFFF0u);
  // Offset 8 is the patch length; the new value is far larger than the data that follows it.
  std::memcpy(hugeDelta.stored.data() + 8, size.data(), 4);
  // The recorded MD5 makes this look like the right base, so the mismatch is found only when its
  // content is read.
  ToolkitFile wrongBase = WholeFile(kV1 + "!");
  const Bytes v1md5 = tp::Md5(B(kV1));
  std::memcpy(wrongBase.md5, v1md5.data(), 16);  // recorded MD5 of v1, other content
  struct Case {
    const char* name;
    std::vector<ToolkitArchive> archives;
    const char* report;
  } cases[] = {
      {"missing base", {Holding(DeltaFile(d12.stored, kV2), kV2.size())}, "OpenSrcFile - fail to open"},
      {"base content differs",
       {Holding(DeltaFile(d12.stored, kV2), kV2.size()), Holding(wrongBase, kV1.size() + 1)},
       "ReadSource - Read source error"},
      {"patch MD5 (level 1)",
       {Holding(DeltaFile(badPatchMd5.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())},
       "PatchLevel - Read delta error"},
      {"target MD5 (level 1)",
       {Holding(DeltaFile(badTargetMd5.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())},
       "PatchIntoBuffer - PatchLevel error"},
      {"patch MD5 (level 2)",
       {Holding(DeltaFile(d23.stored, kV3), kV3.size()), Holding(DeltaFile(badPatchMd5.stored, kV2), kV2.size()),
        Holding(WholeFile(kV1), kV1.size())},
       "PatchLevel - Read delta error"},
      {"missing base below level 2",
       {Holding(DeltaFile(d23.stored, kV3), kV3.size()), Holding(DeltaFile(d12.stored, kV2), kV2.size())},
       "OpenSrcFile - fail to open"},
      {"source and target MD5 equal",
       {Holding(DeltaFile(sameMd5s.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())},
       "OpenSrcFile - bad MD5 chunk"},
      {"meta corrupted",
       {Holding(DeltaFile(metaCorrupt.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())},
       "ReadAndInitializeMetadata - meta corrupted 1 -2147483648"},
      {"delta size beyond the stored data",
       {Holding(DeltaFile(hugeDelta.stored, kV2), kV2.size()), Holding(WholeFile(kV1), kV1.size())},
       "ReadAndInitializeMetadata - delta size"},
  };
  for (const Case& c : cases) {
    SetUp();
    const HKARCHIVE top = OpenChain(c.archives);
    HKFILE h = nullptr;
    // Even a broken chain opens, including one without its base; the failure has to appear on the
    // read.
    ASSERT_TRUE(KFileOpenFile(top, "bin\\data.bin", 0, &h)) << c.name;
    std::string out;
    EXPECT_FALSE(ReadAll(h, &out)) << c.name;
    EXPECT_TRUE(HasReport(c.report)) << c.name;
    char part[4];
    uint32_t got = 0;
    // A second, smaller read must fail as well, so a failed patch attempt never leaves partial
    // data to be served.
    EXPECT_FALSE(KFileReadFileAt(h, part, 1, 4, &got)) << c.name << ": every read fails";
    KFileCloseFile(h);
    TearDown();
    open_.clear();
  }
}

TEST_F(DeltaLayerTest, WriterStoresADeltaThatReadsThroughItsBase) {
  const Delta d12 = MakeDelta(kV1, kV2);
  const HKARCHIVE written = CreateArchive(Path("w.vxp"));
  ASSERT_NE(written, 0u);
  open_.push_back(written);
  HKFILE h = nullptr;
  // The writer is given the bare patch and its length, without the metadata block that MakeDelta
  // puts in front for the hand-built archives.
  ASSERT_TRUE(KFileCreateFile(written, "bin\\data.bin", uint32_t(d12.patch.size()), 0x00100000, &h));
  // The head of the patch comes first and whole; the rest in pieces.
  ASSERT_TRUE(KFileWriteFile(h, d12.patch.data(), 60));
  ASSERT_TRUE(KFileWriteFile(h, d12.patch.data() + 60, uint32_t(d12.patch.size() - 60)));
  ASSERT_TRUE(KFileCloseFile(h));
  // A write that does not start with a patch head is refused.
  HKFILE bad = nullptr;
  ASSERT_TRUE(KFileCreateFile(written, "bin\\other.bin", 100, 0x00100000, &bad));
  const std::string junk(100, 'j');
  EXPECT_FALSE(KFileWriteFile(bad, junk.data(), 100));
  KFileCloseFile(bad);
  // The base in an archive opened later.
  ASSERT_NE(Open(BuildArchive(Holding(WholeFile(kV1), kV1.size())), 0, "base.vxp"), 0u);
  ASSERT_TRUE(KFileOpenFile(written, "bin\\data.bin", 0, &h));
  // The file was created with the patch's length, yet it reports the 75 bytes of the target.
  EXPECT_EQ(KFileGetFileSize(h), kV2.size());
  std::string whole;
  ASSERT_TRUE(ReadAll(h, &whole));
  EXPECT_EQ(whole, kV2);
  uint8_t src[16], dst[16];
  ASSERT_TRUE(Kobrinth::Vexpak::GetDeltaFileMD5s(h, src, dst));
  EXPECT_EQ(Bytes(src, src + 16), tp::Md5(B(kV1)));
  KFileCloseFile(h);

  // Saved and opened again (before the base): still a delta over it.
  for (HKARCHIVE a : open_) KFileCloseArchive(a);
  open_.clear();
  const HKARCHIVE reopened = OpenPath(Path("w.vxp"));
  // The delta's archive is opened before the base again, the same order as in OpenChain.
  ASSERT_NE(reopened, 0u);
  ASSERT_NE(OpenPath(Path("base.vxp")), 0u);
  ASSERT_TRUE(KFileOpenFile(reopened, "bin\\data.bin", 0, &h));
  EXPECT_TRUE(KFileIsPatchFile(h)) << "the delta flag was saved";
  EXPECT_EQ(KFileGetFileSize(h), kV2.size());
  // Emptied so that the text from the first read cannot satisfy the comparison below.
  whole.clear();
  ASSERT_TRUE(ReadAll(h, &whole));
  EXPECT_EQ(whole, kV2);
  KFileCloseFile(h);
}

}  // namespace
