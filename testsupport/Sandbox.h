#pragma once
// The private folder a test process runs in: it stands in for HOME, the XDG
// folders and TMPDIR, so no test reads or writes the real user's files.

#include <string>

namespace kobtest {

// Makes the folder below TMPDIR (or /tmp) and points HOME, the XDG folders
// and TMPDIR into it; answers its path, empty when it cannot be made.
std::string EnterSandbox();
// Removes the folder, unless KOB_KEEP_SANDBOX is set.
void LeaveSandbox(const std::string& root);

}  // namespace kobtest
