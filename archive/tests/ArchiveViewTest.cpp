// Archive views: names, views of views, the parent kept alive, files read
// and created through a view, views of directory archives.

#include <sys/stat.h>

#include "archive/ArchiveView.h"
#include "archive/tests/WriteTestSupport.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

// Checks how a view narrows a parent archive to one folder, and who keeps that parent open.
// MakePackage writes a small archive and closes it, so the first two tests work on what was really
// stored on disk; the last test builds a plain directory instead. A view is opened from a parent
// handle and then used with the same read, create and close calls as an archive. Closing order
// matters here: the parent's own handle may go first, because the views hold it.
class ArchiveViewTest : public ArchiveTest {
 protected:
  // The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value,
  // which a function returning a string cannot do.
  std::string MakePackage() {
    const std::string path = Path("pkg");
    HKARCHIVE a = CreateArchive(path);
    EXPECT_TRUE(Put(a, "Data\\a.txt", Bytes("in data"), 0));
    EXPECT_TRUE(Put(a, "Data\\Sub\\b.txt", Bytes("in sub"), KFILE_BLOCK_COMPRESSED));
    EXPECT_TRUE(Put(a, "top.txt", Bytes("on top"), 0));
    EXPECT_TRUE(KFileCloseArchive(a));
    return path;
  }
  std::string FileName(HKARCHIVE h) {
    char buffer[2048];
    EXPECT_TRUE(KFileGetArchiveFileName(h, buffer, sizeof buffer));
    return buffer;
  }
};

TEST_F(ArchiveViewTest, NamesAndLookups) {
  const std::string path = MakePackage();
  HKARCHIVE parent = OpenPath(path, 0x800);
  ASSERT_NE(parent, 0u);
  HKARCHIVE view = 0;
  // The folder is given with a forward slash, yet the name below ends in a backslash: separators
  // are normalised before the name is built.
  ASSERT_TRUE(KFileOpenArchiveView(parent, "Data/", 7, &view));
  EXPECT_EQ(FileName(view), path + "#Data\\");
  bool isView = false;
  EXPECT_TRUE(KFileIsArchiveView(view, &isView));
  EXPECT_TRUE(isView);
  uint32_t priority = 0;
  EXPECT_TRUE(KFileGetArchivePriority(view, &priority));
  EXPECT_EQ(priority, 7u);
  Blob got;
  ASSERT_TRUE(Read(view, "a.txt", &got));
  EXPECT_EQ(got, Bytes("in data"));
  EXPECT_FALSE(Read(view, "top.txt", &got));
  // A view of a view is a view of the grandparent with the folders joined.
  HKARCHIVE inner = 0;
  // The folder is relative to the view and has no trailing separator; one is added when it is
  // joined, giving Data\Sub\.
  ASSERT_TRUE(KFileOpenArchiveView(view, "Sub", 0, &inner));
  EXPECT_EQ(ArchiveOf(inner)->parent, parent);
  EXPECT_EQ(ArchiveOf(inner)->subPath, "Data\\Sub\\");
  ASSERT_TRUE(Read(inner, "b.txt", &got));
  EXPECT_EQ(got, Bytes("in sub"));
  // An empty sub-path names the parent alone.
  HKARCHIVE plain = 0;
  ASSERT_TRUE(KFileOpenArchiveView(parent, nullptr, 0, &plain));
  EXPECT_EQ(FileName(plain), path);
  for (HKARCHIVE h : {view, inner, plain}) EXPECT_TRUE(KFileCloseArchive(h));
  // The variable still holds the closed view's handle, so the zero checked next proves that a
  // failed open clears its output.
  EXPECT_FALSE(KFileOpenArchiveView(0x12345, "x", 0, &view));
  EXPECT_EQ(view, 0u);
}

TEST_F(ArchiveViewTest, TheParentLivesUntilItsLastViewAndItsChangesAreWrittenThen) {
  const std::string path = MakePackage();
  HKARCHIVE parent = 0;
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0x10, &parent));
  HKARCHIVE view = 0;
  ASSERT_TRUE(KFileOpenArchiveView(parent, "Data", 0, &view));
  // From here only the view keeps the parent open; the create and read below would fail if this
  // close ended the archive.
  ASSERT_TRUE(KFileCloseArchive(parent));
  // Files created through the view land in its folder of the parent.
  ASSERT_TRUE(Put(view, "new/c.txt", Bytes("through the view"), KFILE_BLOCK_COMPRESSED));
  Blob got;
  ASSERT_TRUE(Read(view, "a.txt", &got));
  ASSERT_TRUE(KFileCloseArchive(view));
  HKARCHIVE r = OpenPath(path, 0x800);
  ASSERT_NE(r, 0u);
  ASSERT_TRUE(Read(r, "Data\\new\\c.txt", &got));
  EXPECT_EQ(got, Bytes("through the view"));
}

TEST_F(ArchiveViewTest, AViewOfADirectoryArchiveIsTheJoinedDirectory) {
  const std::string dir = Path("tree");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  FILE* f = fopen((dir + "/sub/x.txt").c_str(), "w");
  fputs("on disk", f);
  fclose(f);
  HKARCHIVE d = OpenPath(dir, 0);
  ASSERT_NE(d, 0u);
  HKARCHIVE view = 0;
  ASSERT_TRUE(KFileOpenArchiveView(d, "sub", 0, &view));
  // Starts as true so that the false expected below must have been written by the call.
  bool isView = true;
  EXPECT_TRUE(KFileIsArchiveView(view, &isView));
  EXPECT_FALSE(isView);
  Blob got;
  ASSERT_TRUE(Read(view, "x.txt", &got));
  EXPECT_EQ(got, Bytes("on disk"));
  KFileCloseArchive(view);
}

}  // namespace
}  // namespace kobtest::vexpak
