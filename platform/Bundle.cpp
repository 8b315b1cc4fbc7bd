/*
 * Maps a bundle folder to the executable inside it and back, and finds the running program's own
 * executable and bundle. The way to the executable touches the disk, to read the property list and
 * check the file; the way back works on the text of the path alone. MainBundlePath feeds the path
 * read from /proc into that text match.
 */
#include "platform/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace Kobrinth::Platform {

namespace {

// stat follows links, so a link to an executable file passes. The regular-file test is needed
// because X_OK also holds for a folder that may be searched.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Trailing slashes go first, so "/a/Foo.app/" gives "Foo.app" and not an empty string.
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string BundleExecutablePath(const std::string& bundlePath) {
  std::string contents = bundlePath;
  while (contents.size() > 1 && contents.back() == '/') contents.pop_back();
  contents += "/Contents/";
  StringDictionary info;
  std::string name;
  // The folder's name is used only when the list can't be read. A readable list without the key
  // leaves the name empty, and the result is "".
  if (ReadPropertyListStrings(contents + "Info.plist", info)) {
    auto it = info.find("CFBundleExecutable");
    if (it != info.end()) name = it->second;
  } else {
    name = LastComponent(bundlePath);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  }
  // The executable's name must stay inside MacOS/.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  std::string exe = contents + "MacOS/" + name;
  return IsExecutableFile(exe) ? exe : "";
}

std::string BundleOfExecutable(const std::string& executablePath) {
  const std::string marker = ".app/Contents/MacOS/";
  // The last match wins, so for a bundle nested in another the inner one is found.
  size_t at = executablePath.rfind(marker);
  if (at == std::string::npos) return "";
  if (executablePath.find('/', at + marker.size()) != std::string::npos) return "";
  // The 4 keeps ".app": in "/opt/X.app/Contents/MacOS/x" the marker starts at 6, and the first 10
  // characters are "/opt/X.app".
  return executablePath.substr(0, at + 4);
}

std::string MainExecutablePath() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string MainBundlePath() {
  std::string exe = MainExecutablePath();
  if (exe.empty()) return "";
  std::string bundle = BundleOfExecutable(exe);
  if (!bundle.empty()) return bundle;
  size_t slash = exe.rfind('/');
  // For a program directly in the root folder the part before the slash would be empty.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace Kobrinth::Platform
