#pragma once
// Helpers shared by the test suites.

#include <atomic>
#include <chrono>
#include <concepts>
#include <string>
#include <thread>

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

// How long a test waits for an event it means before it calls the event
// missing.  Generous: a loaded machine (or a sanitizer build) may be many
// times slower than a quiet one, and a passing test never waits this long.
inline constexpr std::chrono::milliseconds kEventDeadline{60000};

// Waits (polling each millisecond, for at most kEventDeadline) until another
// thread sets flag; its final value.
bool WaitFor(const std::atomic<bool>& flag);

// Waits (polling each `step`, for at most deadline) until done() answers
// true; its last answer.  A condition that is dear to ask (it reads files,
// walks folders or starts a program) is asked with a longer step.
template <class Done>
requires std::predicate<Done&>
bool WaitFor(Done done, std::chrono::milliseconds deadline = kEventDeadline,
             std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kobtest
