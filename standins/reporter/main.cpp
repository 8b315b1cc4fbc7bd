// The stand-in error reporter ("Kobrinth Error.app"): records each start's
// arguments, one per line followed by an empty line, in the file named by
// KOB_REPORTER_RECORD, else in "reporter-arguments.txt" in the folder that
// holds the bundle. Exits with 0.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string record;
  if (const char* named = getenv("KOB_REPORTER_RECORD"); named && named[0]) {
    record = named;
  } else {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    std::string path = self;  // <folder>/Kobrinth Error.app/Contents/MacOS/<exe>
    for (int i = 0; i < 4; ++i) path = path.substr(0, path.find_last_of('/'));
    record = path + "/reporter-arguments.txt";
  }
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  text += "\n";
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 4;
}
