// The symbolizer: known functions with their offsets, the demangler child,
// a missing or silent demangler, and image files that lie about themselves.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/StackCapture.h"
#include "crash/StackCrawl.h"

namespace crashtest {
__attribute__((noinline)) int KnownFunction(int value) {
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}
}  // namespace crashtest

namespace {

using namespace System_StackCrawl;

uintptr_t Known() { return reinterpret_cast<uintptr_t>(&crashtest::KnownFunction); }

std::string Symbolize(uintptr_t address, uint32_t* offset = nullptr) {
  char name[512];
  uint32_t distance = 12345;
  SymbolizeAddress(address, name, sizeof name, &distance, nullptr, 0, nullptr);
  if (offset) *offset = distance;
  return name;
}

std::string TempPath(const std::string& name) {
  return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
}

}  // namespace

TEST(StackCrawl, AKnownFunctionIsNamedWithItsOffsetAndTheDemanglerIsReused) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  uint32_t offset = 0;
  EXPECT_EQ(Symbolize(Known() + 5, &offset), "crashtest::KnownFunction(int)");
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(DemanglerStarts(), 1);
  EXPECT_EQ(Symbolize(Known(), &offset), "crashtest::KnownFunction(int)");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(DemanglerStarts(), 1);
  char text[256];
  EXPECT_TRUE(LookupSymbol(Known() + 2, text, sizeof text));
  EXPECT_STREQ(text, "_ZN9crashtest13KnownFunctionEi + 2");
}

TEST(StackCrawl, AnAddressOutsideEveryImageHasNoName) {
  int local = 0;
  uint32_t extra = 7;
  char name[64] = "x";
  char module[64] = "m";
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&local), name, sizeof name, nullptr, module, sizeof module, &extra);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(module, "");
  EXPECT_EQ(extra, 0u);
  // A null or empty name buffer is left alone.
  SymbolizeAddress(Known(), nullptr, 0, nullptr, nullptr, 0, nullptr);
}

TEST(StackCrawl, AMissingDemanglerAnswersTheMangledNameAndPrintsNothing) {
  SetDemanglerPath(TempPath("no-such-demangler"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Symbolize(Known() + 1), "_ZN9crashtest13KnownFunctionEi");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(DemanglerStarts(), 0);
}

TEST(StackCrawl, ADemanglerThatEndsItsOutputAnswersTheMangledNameAndIsStartedAgain) {
  SetDemanglerPath("/bin/true");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Symbolize(Known()), "_ZN9crashtest13KnownFunctionEi");
  EXPECT_EQ(Symbolize(Known()), "_ZN9crashtest13KnownFunctionEi");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(DemanglerStarts(), 2);
}

TEST(StackCrawl, ALongLineIsReadToItsEndAndCut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string longLine(100, 'a');
  const std::string input = longLine + "\nnext\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  char buffer[10];
  ASSERT_TRUE(ReadLine(fds[0], buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "aaaaaaaa\n");
  ASSERT_TRUE(ReadLine(fds[0], buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "next\n");
  close(fds[1]);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadLine(fds[0], buffer, sizeof buffer));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to read"), std::string::npos);
  close(fds[0]);
}

TEST(StackCrawl, ASilentDemanglerChannelTimesOut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetReadTimeoutMs(20);
  char buffer[16];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadLine(fds[0], buffer, sizeof buffer));  // the writer stays open and says nothing
  testing::internal::GetCapturedStderr();
  SetReadTimeoutMs(2000);
  close(fds[0]);
  close(fds[1]);
}

TEST(StackCrawl, ImageFilesThatLieAboutThemselvesAreRefused) {
  ImageSegment segment;
  ASSERT_TRUE(FindImageForAddress(Known(), &segment));
  std::ifstream in(segment.path, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string image = whole.str();
  ASSERT_GT(image.size(), 8192u);
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  struct Row {
    const char* name;
    std::string bytes;
  };
  std::vector<Row> rows;
  rows.push_back({"small", image.substr(0, 4000)});
  rows.push_back({"truncated", image.substr(0, 8192)});  // section headers lie past the end
  std::string farSections = image;
  const uint64_t huge = ~uint64_t(0) - 100;
  memcpy(&farSections[0x28], &huge, 8);  // e_shoff
  rows.push_back({"far-sections", farSections});
  std::string notElf = image;
  notElf[1] = 'X';
  rows.push_back({"not-elf", notElf});
  std::string wrongEntry = image;
  const uint16_t entry = 12;
  memcpy(&wrongEntry[0x3A], &entry, 2);  // e_shentsize
  rows.push_back({"wrong-entry-size", wrongEntry});
  for (const Row& row : rows) {
    ImageSegment copy = segment;
    copy.path = write(TempPath(row.name), row.bytes);
    EXPECT_FALSE(LoadImageSymbols(copy)) << row.name;
  }
  // A missing file, and the real one.
  ImageSegment missing = segment;
  missing.path = TempPath("missing-image");
  EXPECT_FALSE(LoadImageSymbols(missing));
  EXPECT_TRUE(LoadImageSymbols(segment));
  char text[256];
  EXPECT_TRUE(LookupSymbol(Known() + 3, text, sizeof text));
}

TEST(StackCrawl, AnAddressPastTheLastSymbolReachesTheEndMarkerAndIsNotReadAgain) {
  ImageSegment segment;
  ASSERT_TRUE(FindImageForAddress(Known(), &segment));
  const uintptr_t last = segment.segmentStart + segment.segmentSize - 1;
  SetDemanglerPath(TempPath("no-such-demangler"));
  uint32_t offset = 99;
  EXPECT_EQ(Symbolize(last, &offset), "");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(Symbolize(last, &offset), "");
  char text[64];
  EXPECT_FALSE(LookupSymbol(last, text, sizeof text));
}

TEST(StackCrawl, PooledNamesOfAnyLength) {
  const std::string big(70000, 'n');
  const char* a = InternString("short");
  const char* b = InternString(big.c_str());
  const char* c = InternString("after");
  EXPECT_STREQ(a, "short");
  EXPECT_EQ(std::string(b), big);
  EXPECT_STREQ(c, "after");
}

TEST(StackCrawl, InstalledAsTheCoresSymboliserItNamesDiagnosticFrames) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  char raw[256];
  Kobrinth::Debug::SymbolizeFrame(reinterpret_cast<void*>(Known() + 4), raw, sizeof raw);
  EXPECT_EQ(std::string(raw).find("KnownFunction"), std::string::npos) << raw;  // the core's raw line
  InstallAsCoreSymbolizer();
  char text[256];
  Kobrinth::Debug::SymbolizeFrame(reinterpret_cast<void*>(Known() + 4), text, sizeof text);
  EXPECT_STREQ(text, "crashtest::KnownFunction(int) + 4");
  int local = 0;
  Kobrinth::Debug::SymbolizeFrame(&local, text, sizeof text);
  char expected[256];
  Kobrinth::Debug::FormatRawFrame(&local, expected, sizeof expected);
  EXPECT_STREQ(text, expected);
  Kobrinth::Debug::SetStackCrawl({});
}
