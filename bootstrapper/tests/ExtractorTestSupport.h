#pragma once
// A fixture for the extractor's suites: a private root to extract into,
// packages made by the package builder and opened as archives, analytics
// recorded and the extractor's hooks reset around each test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/tests/ServicesTestSupport.h"
#include "standins/package/PackageBuilder.h"
#include "testsupport/TestSupport.h"

namespace extractortest {

class PackageFixture : public ::testing::Test {
 protected:
  // A fresh folder named after `hint`, with an empty root inside it.
  void MakeRoot(const std::string& hint) {
    dir = kobtest::MakeTempDir(hint);
    root = dir + "/root";
    ::mkdir(root.c_str(), 0755);
    Bootstrapper::Analytics::StartRecording();
    Bootstrapper::ResetExtractorHooks();
  }
  void TearDown() override {
    if (archive) KFileCloseArchive(archive);
    Bootstrapper::ResetExtractorHooks();
    Bootstrapper::Analytics::StopRecording();
  }

  // A package of `entries`, opened; the one opened before is closed.
  HKARCHIVE Package(const std::vector<kobstandin::PackageEntry>& entries) {
    std::string path = dir + "/p" + std::to_string(++count) + ".vxp";
    std::string error;
    EXPECT_TRUE(kobstandin::WritePackage(path, entries, &error)) << error;
    if (archive) KFileCloseArchive(archive);
    archive = 0;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive)) << path;
    return archive;
  }

  std::string dir, root;
  HKARCHIVE archive = 0;
  int count = 0;
  servicestest::FakeController controller;
};

}  // namespace extractortest
