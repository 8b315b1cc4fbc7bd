// Whatever the creation mask, folders the program makes are 0755 (or 0700)
// and files 0644 (or 0600); only the open folders it makes on purpose are
// 01777.  Under umask 000 the data folders used to be 0777 without the
// sticky bit and the log files 0666, so another user could replace the
// installed app.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/tests/ServicesTestSupport.h"
#include "core/File.h"
#include "log/FileSink.h"
#include "platform/FileControl.h"
#include "standins/package/PackageBuilder.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;
using servicestest::ModeOf;

namespace {

// Runs the test body under one creation mask, restoring the old one after.
class CreationModesTest : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("modes");
    saved = ::umask(GetParam());
  }
  void TearDown() override { ::umask(saved); }
  std::string dir;
  mode_t saved = 022;
};

}  // namespace

TEST_P(CreationModesTest, FoldersAndFilesTheProgramMakes) {
  // The file layer: ordinary folders, open folders, new files.
  ASSERT_TRUE(Kobrinth::File::CreateDirectory((dir + "/data/Setup").c_str(), 1, 0));
  EXPECT_EQ(ModeOf(dir + "/data"), 0755);
  EXPECT_EQ(ModeOf(dir + "/data/Setup"), 0755);
  ASSERT_TRUE(Kobrinth::File::CreateDirectory((dir + "/open/shared").c_str(), 1, 1));
  EXPECT_EQ(ModeOf(dir + "/open/shared"), 01777);
  Kobrinth::File::StreamRecord* file = nullptr;
  ASSERT_TRUE(Kobrinth::File::Open((dir + "/data/state.bin").c_str(),
                                   Kobrinth::File::kModeWrite | Kobrinth::File::kModeCreate, &file));
  Kobrinth::File::Close(file);
  EXPECT_EQ(ModeOf(dir + "/data/state.bin"), 0644);

  // Log files and the streams of files the program writes.
  { crvn::log::FileSink sink(dir + "/data/Setup.log", false); }
  EXPECT_EQ(ModeOf(dir + "/data/Setup.log"), 0644);
  std::FILE* stream = Kobrinth::Platform::OpenOwnedStream((dir + "/data/notes.txt").c_str(), "w");
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_EQ(ModeOf(dir + "/data/notes.txt"), 0644);

  // What the extractor installs.
  const std::string package = dir + "/p.vxp";
  std::string error;
  ASSERT_TRUE(kobstandin::WritePackage(
      package, {{"Agent.app\\Contents\\MacOS\\Agent", "#!/bin/sh\n"}, {"Agent.app\\Contents\\Info.plist", "<plist/>"}},
      &error))
      << error;
  HKARCHIVE archive = 0;
  ASSERT_TRUE(KFileOpenArchive(package.c_str(), 0, 0, &archive));
  ::mkdir((dir + "/agent").c_str(), 0755);
  ::chmod((dir + "/agent").c_str(), 0755);
  {
    servicestest::FakeController controller;
    Extractor extractor(archive, dir + "/agent", &controller);
    extractor.Extract("");
  }
  KFileCloseArchive(archive);
  EXPECT_EQ(ModeOf(dir + "/agent/Agent.app"), 0755);
  EXPECT_EQ(ModeOf(dir + "/agent/Agent.app/Contents/MacOS"), 0755);
  EXPECT_EQ(ModeOf(dir + "/agent/Agent.app/Contents/MacOS/Agent"), 0755);
  EXPECT_EQ(ModeOf(dir + "/agent/Agent.app/Contents/Info.plist"), 0644);
}

INSTANTIATE_TEST_SUITE_P(Masks, CreationModesTest, ::testing::Values(mode_t(0), mode_t(022), mode_t(027)));
