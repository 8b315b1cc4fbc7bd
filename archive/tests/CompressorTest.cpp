// The nameless write handle: data through the archive's write layers to the
// data end, read back from its entry copy; nothing enters the tables.
#include <gtest/gtest.h>

#include "archive/ArchiveWriteFile.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/tests/WriteTestSupport.h"

namespace {

using namespace Kobrinth::Vexpak;
using namespace kobtest::vexpak;

// Writes data through a handle from KFileOpenVexpakCompressor and shows that the archive's block
// count stays as it was. Since no name leads back to such data, the test copies the FileEntry out
// of the open write handle and passes it to ReadEntry, which opens by entry. Afterwards the
// archive is closed and reopened to show that the named file survived. A second test covers the
// refusals.
class CompressorTest : public ArchiveTest {};

// A failed open, a failed read or a short read gives an empty Blob, which cannot equal the
// non-empty data of a case.
Blob ReadEntry(Archive* a, HKARCHIVE h, const FileEntry& entry) {
  HKFILE f = OpenFileFromArchive(a, h, "", entry, UINT32_MAX, 0);
  if (!f) return {};
  Blob out(size_t(entry.fileSize));
  uint32_t got = 0;
  const bool ok = KFileReadFileAt(f, out.data(), 0, uint32_t(out.size()), &got);
  KFileCloseFile(f);
  if (!ok || got != out.size()) return {};
  return out;
}

TEST_F(CompressorTest, RoundTripWithoutATableEntry) {
  struct Case {
    uint32_t flags;
    size_t size;
    size_t piece;
  };
  const Case cases[] = {
      {KFILE_BLOCK_COMPRESSED, 20000, 5000},  // sectors
      {0, 3000, 1000},                        // stored whole
      {KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE, 9000, 9000},
  };
  HKARCHIVE h = CreateArchive(Path("c.vxp"));
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(Put(h, "kept.txt", Content(700, 1), 0));
  const uint32_t blocks = KFileGetArchiveBlockCount(h);
  Archive* a = ArchiveOf(h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const Blob data = Content(c.size, uint32_t(c.size));
    HKFILE w = nullptr;
    ASSERT_TRUE(KFileOpenVexpakCompressor(h, uint32_t(data.size()), c.flags, &w));
    ASSERT_NE(w, nullptr);
    // 20000 bytes in pieces of 5000 make four writes; the min keeps the last piece inside the data
    // if a size does not divide evenly.
    for (size_t at = 0; at < data.size(); at += c.piece)
      ASSERT_TRUE(KFileWriteFile(w, data.data() + at, uint32_t(std::min(c.piece, data.size() - at))));
    // Copied before the close, since the handle must not be used after it.
    const FileEntry entry = w->file->entry;
    KFileCloseFile(w);
    EXPECT_TRUE(entry.flags & KFILE_BLOCK_IN_USE);
    EXPECT_NE(entry.position, UINT64_MAX);
    if (c.flags & KFILE_BLOCK_COMPRESSED) {
      EXPECT_LT(entry.compressedSize, entry.fileSize);
    }
    EXPECT_EQ(ReadEntry(a, h, entry), data);
    EXPECT_EQ(KFileGetArchiveBlockCount(h), blocks) << "no place in the tables";
  }
  ASSERT_TRUE(KFileCloseArchive(h));
  HKARCHIVE again = OpenPath(Path("c.vxp"));
  ASSERT_NE(again, 0u);
  Blob kept;
  ASSERT_TRUE(Read(again, "kept.txt", &kept));
  EXPECT_EQ(kept, Content(700, 1));
}

TEST_F(CompressorTest, RefusedWithoutAWritableArchive) {
  WriteArchive(ToolkitArchive{}, Path("r.vxp"));
  HKARCHIVE h = OpenPath(Path("r.vxp"));
  ASSERT_NE(h, 0u);
  // Starts non-null so that the check below proves the failed call cleared it.
  HKFILE w = reinterpret_cast<HKFILE>(1);
  EXPECT_FALSE(KFileOpenVexpakCompressor(h, 10, 0, &w));
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
  EXPECT_TRUE(HasReport("KFileOpenVexpakCompressor - KFILE_ERROR_FILE_INVALID"));
  EXPECT_FALSE(KFileOpenVexpakCompressor(0x77700, 10, 0, &w));
}

}  // namespace
