// The main of every test binary: each test process runs inside a private
// folder that stands in for HOME, the XDG folders and TMPDIR, so no test reads
// or writes the real user's files.

#include <gtest/gtest.h>

#include <string>

#include "testsupport/Sandbox.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string root = kobtest::EnterSandbox();
  if (root.empty()) return 2;
  int rc = RUN_ALL_TESTS();
  kobtest::LeaveSandbox(root);
  return rc;
}
