#pragma once
// Helpers shared by the test suites.

#include <atomic>
#include <string>

namespace kobtest {

// The private folder the test main made for this test process.  HOME, the
// XDG folders and TMPDIR all lie below it.
const std::string& SandboxDir();

// A fresh, empty folder below the sandbox, unique within the process.
std::string MakeTempDir(const std::string& hint = "t");

// Path of a built program (stand-ins, helpers) next to the test binaries,
// taken from the KOB_BINARY_DIR environment variable or the executable's folder.
std::string BuildDir();

// Whole-file helpers for fixtures.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Waits (polling each millisecond, for at most 5 s) until another thread
// sets flag; its final value.
bool WaitFor(const std::atomic<bool>& flag);

}  // namespace kobtest
