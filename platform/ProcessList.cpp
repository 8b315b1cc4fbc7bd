/*
 * Answers questions about processes from the text files and links under /proc. ProcPath builds the
 * name and ReadAll fetches a file whole, giving "" when it cannot be opened, which the callers
 * take as unknown. ListProcesses walks the numbered folders and fills each entry through
 * ProcessCommandName and ProcessExecutable. No state is kept between calls, so two answers about
 * one pid may come from different moments.
 */
#include "platform/ProcessList.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Kobrinth::Platform {

namespace {
std::string ProcPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

bool ProcessExecutable(int32_t pid, std::string& path) {
  char buffer[4096];
  // readlink adds no terminating zero, so the count n sets the length of the path.
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  path.assign(buffer, static_cast<size_t>(n));
  // A replaced or removed executable carries this mark.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return true;
}

bool ProcessCommandName(int32_t pid, std::string& name) {
  std::string comm = ReadAll(ProcPath(pid, "comm"));
  if (comm.empty()) return false;
  if (comm.back() == '\n') comm.pop_back();
  name = comm;
  return true;
}

bool ProcessUserId(int32_t pid, uint32_t& uid) {
  std::istringstream status(ReadAll(ProcPath(pid, "status")));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    char* end = nullptr;
    // The line holds several ids after "Uid:"; strtoul skips the tab and stops after the first,
    // the real one.
    const unsigned long value = std::strtoul(line.c_str() + 4, &end, 10);
    if (end == line.c_str() + 4) return false;
    uid = static_cast<uint32_t>(value);
    return true;
  }
  return false;
}

bool ProcessEnvironmentValue(int32_t pid, const std::string& name, bool& found, std::string& value) {
  found = false;
  std::ifstream in(ProcPath(pid, "environ"), std::ios::binary);
  if (!in) return false;
  std::ostringstream read;
  read << in.rdbuf();
  if (in.bad()) return false;
  const std::string raw = read.str();
  const std::string key = name + "=";
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // The entries are NAME=value, parted by zero bytes. With the '=' in the key, a search for PATH
    // does not stop at PATHS=x.
    if (raw.compare(start, key.size(), key) == 0) {
      value = raw.substr(start + key.size(), end - start - key.size());
      found = true;
      return true;
    }
    start = end + 1;
  }
  return true;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a number throughout are processes; "self" stops at its first letter and
    // is passed over.
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcessEntry entry;
    entry.pid = static_cast<int32_t>(pid);
    if (!ProcessCommandName(entry.pid, entry.name)) continue;
    // The answer is not needed: on failure the path stays "" and the process is still listed.
    ProcessExecutable(entry.pid, entry.executable);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

bool ProcessExists(int32_t pid) {
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks the target; EPERM means that the process is there but
  // may not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

int64_t ProcessStartUnixSeconds(int32_t pid) {
  std::string stat = ReadAll(ProcPath(pid, "stat"));
  // Searching from the back finds the end of the name: in "12 (a) b) S 1" the last ')' is the one
  // before the state, field 3.
  size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 22 (start time in clock ticks since boot); fields 3.. follow the name.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return 0;
  long long ticks = std::atoll(field.c_str());
  long hz = ::sysconf(_SC_CLK_TCK);
  std::istringstream system(ReadAll("/proc/stat"));
  std::string line;
  long long boot = 0;
  while (std::getline(system, line))
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  if (boot == 0 || hz <= 0) return 0;
  // Ticks become whole seconds, the rest dropped: a boot time of 1000 and 250 ticks at 100 per
  // second give 1002.
  return boot + ticks / hz;
}

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }
int32_t ParentProcessId() { return static_cast<int32_t>(::getppid()); }

std::vector<std::string> OwnArguments() {
  std::string raw = ReadAll("/proc/self/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      // Two zeros in a row give an empty argument, which is kept so that later arguments hold
      // their places.
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < raw.size()) out.push_back(raw.substr(start));
  return out;
}

}  // namespace Kobrinth::Platform
