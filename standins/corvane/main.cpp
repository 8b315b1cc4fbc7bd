// The stand-in desktop application "Corvane.app".  Each start appends its
// arguments, as one JSON array on one line, to "<bundle>.arguments" beside
// its own bundle (<bundle>/Contents/MacOS/Corvane), then exits with 0.
// The record is opened without following links and is readable by its
// owner only.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/OwnBundle.h"

int main(int argc, char** argv) {
  const std::string bundle = kobstandin::OwnBundle();
  if (bundle.empty()) {
    std::fprintf(stderr, "Corvane stand-in: cannot name its own bundle\n");
    return 1;
  }
  nlohmann::json arguments = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  // Invalid UTF-8 in an argument is replaced rather than refused.
  const std::string line = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string record = bundle + ".arguments";
  const int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(record.c_str());
    return 1;
  }
  const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
