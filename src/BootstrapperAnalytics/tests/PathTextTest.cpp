// Paths in analytics texts show the home folder as "~".

#include "src/BootstrapperAnalytics/PathText.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace an = cva::analytics;

namespace {

TEST(PathTextTest, HomeFolderBecomesTilde) {
  struct Case {
    std::string text;
    std::string home;
    std::string expected;
  } cases[] = {
      {"/home/alice/.local/share/Apps/Corvane", "/home/alice", "~/.local/share/Apps/Corvane"},
      {"/home/alice", "/home/alice", "~"},
      {"/home/alice/", "/home/alice/", "~/"},
      {"Rename Temp Files Failure: /home/alice/Applications/Corvane.app.temp", "/home/alice",
       "Rename Temp Files Failure: ~/Applications/Corvane.app.temp"},
      {"from=/home/alice/a to=\"/home/alice/b\"", "/home/alice", "from=~/a to=\"~/b\""},
      {"/home/alicebob/a", "/home/alice", "/home/alicebob/a"},
      {"/mnt/home/alice/a", "/home/alice", "/mnt/home/alice/a"},
      {"/opt/Corvane/x", "/home/alice", "/opt/Corvane/x"},
      {"no path at all", "/home/alice", "no path at all"},
      {"", "/home/alice", ""},
      {"/home/alice/a", "", "/home/alice/a"},
      {"/home/alice/a", "/", "/home/alice/a"},
      {"/home/alice/a", "relative", "/home/alice/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(an::HomeAsTilde(c.text, c.home), c.expected) << c.text << " with " << c.home;
  }
}

TEST(PathTextTest, TheProcessHomeIsUsed) {
  std::string home = std::getenv("HOME");
  EXPECT_EQ(an::HomeAsTilde(home + "/.local/share/Apps/Corvane/Setup.temp"), "~/.local/share/Apps/Corvane/Setup.temp");
}

}  // namespace
