#pragma once
// The running processes, read from /proc.  Nothing blocks; processes that
// end during a walk or whose details cannot be read (another user's) are
// skipped or answered as unknown.

#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

struct ProcessEntry {
  int32_t pid = 0;
  std::string executable;  // "" when it cannot be read
  std::string name;        // the command name
};

std::vector<ProcessEntry> ListProcesses();

// The process exists (a zombie still counts until it is reaped).
bool ProcessExists(int32_t pid);
// The command name (at most 15 characters on Linux); false when unknown.
bool ProcessCommandName(int32_t pid, std::string& name);
// The executable path; false when unknown.
bool ProcessExecutable(int32_t pid, std::string& path);
// The real user id; false when unknown.
bool ProcessUserId(int32_t pid, uint32_t& uid);
// One variable of the environment the process was started with: false when
// that environment cannot be read (another user's process, for a user that
// is not root, or one that has ended); otherwise `found` tells whether it
// has a variable of that name, and `value` holds it.
bool ProcessEnvironmentValue(int32_t pid, const std::string& name, bool& found, std::string& value);
// The start time in whole seconds since 1970; 0 when unknown.
int64_t ProcessStartUnixSeconds(int32_t pid);

int32_t CurrentProcessId();
int32_t ParentProcessId();
// This process's arguments, argv[0] first.
std::vector<std::string> OwnArguments();

}  // namespace Kobrinth::Platform
