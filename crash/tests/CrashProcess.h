#pragma once
// Starting the crash helper (or another program) as a child process and
// reading what it prints, for the fatal-path tests. Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

namespace crashtest {

class ChildProcess {
 public:
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts `program` with `arguments`; `environment` entries ("NAME=value")
  // are added to the current environment.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), argv.data());
      _exit(126);
    }
    close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // Reads until a line containing `text` arrived (true) or the output ended
  // or `limit` passed (false).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = kobtest::kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads everything until the child closes its output, then waits for its
  // end; the wait status, or -1 when it did not end in time.
  int Finish(std::chrono::milliseconds limit = kobtest::kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return -1;
      if (!ReadSome(static_cast<int>(left))) break;
    }
    int status = 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!kobtest::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, left)) return -1;
    pid_ = -1;
    return status;
  }

  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

  // The value after "KEY " on the first line starting with it.
  std::string Field(const std::string& key) const {
    const std::string head = key + " ";
    size_t at = output_.rfind("\n" + head);
    at = output_.compare(0, head.size(), head) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos) return std::string();
    const size_t end = output_.find('\n', at);
    return output_.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }

 private:
  bool ReadSome(int milliseconds) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

inline bool ExitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}
inline bool KilledBy(int status, int signal) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

}  // namespace crashtest
