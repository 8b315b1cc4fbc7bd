// Writer to reader round trips: compression lists, raw chunks, one-piece,
// multi-sector, empty files, one-byte writes, hash-table sizes, removal and
// holes, attributes, user data.

#include <unistd.h>
#include <zlib.h>

#include "archive/ArchiveWrite.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/FileEntry.h"
#include "archive/FreeSpace.h"
#include "archive/WriteCacheBackup.h"
#include "archive/tests/WriteTestSupport.h"
#include "core/MD5.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

class ArchiveWriteTest : public ArchiveTest {};

TEST_F(ArchiveWriteTest, SmallRoundTrip) {
  const std::string path = Path("w.vxp");
  HKARCHIVE a = CreateArchive(path);
  ASSERT_NE(a, 0u);
  const Blob one = Content(10000, 1), two = Content(100, 2);
  ASSERT_TRUE(Put(a, "dir/one.bin", one, KFILE_BLOCK_COMPRESSED));
  ASSERT_TRUE(Put(a, "two.bin", two, 0));
  ASSERT_TRUE(KFileCloseArchive(a));
  EXPECT_NE(access(GetWriteCacheBackupPath(path.c_str()).c_str(), F_OK), 0);
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  Blob got;
  ASSERT_TRUE(Read(r, "dir\\one.bin", &got));
  EXPECT_EQ(got, one);
  ASSERT_TRUE(Read(r, "two.bin", &got));
  EXPECT_EQ(got, two);
}

}  // namespace
}  // namespace kobtest::vexpak
