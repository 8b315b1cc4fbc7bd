// The archive services the bootstrapper relies on that the archive library
// gained for it: the MD5 an archive records for a file.

#include <gtest/gtest.h>

#include <cstring>

#include "archive/ArchiveOpen.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/tests/ArchiveToolkit.h"
#include "testsupport/TestSupport.h"

namespace {

TEST(ArchiveServicesTest, GetFileMD5CopiesTheRecordedDigest) {
  kobtest::vexpak::ToolkitArchive archive;
  archive.attributeFlags = 4;  // MD5s in "(attributes)"
  kobtest::vexpak::ToolkitFile with;
  with.name = "with.bin";
  with.data = {1, 2, 3};
  for (int i = 0; i < 16; ++i) with.md5[i] = static_cast<uint8_t>(0xA0 + i);
  kobtest::vexpak::ToolkitFile without;
  without.name = "without.bin";
  without.data = {4};
  archive.files = {with, without};
  const std::string path = kobtest::MakeTempDir("md5") + "/a.vxp";
  kobtest::vexpak::WriteArchive(archive, path);

  HKARCHIVE a = 0;
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &a));
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "with.bin", 0, &h), 1);
  uint8_t md5[16] = {};
  EXPECT_TRUE(KFileGetFileMD5(h, md5));
  EXPECT_EQ(std::memcmp(md5, with.md5, 16), 0);
  KFileCloseFile(h);

  ASSERT_EQ(KFileOpenFile(a, "WITHOUT.BIN", 0, &h), 1);  // names ignore case
  std::memset(md5, 0x55, sizeof md5);
  EXPECT_FALSE(KFileGetFileMD5(h, md5));  // none recorded
  KFileCloseFile(h);

  EXPECT_FALSE(KFileGetFileMD5(nullptr, md5));
  EXPECT_TRUE(KFileCloseArchive(a));
}

}  // namespace
