/*
 * Gathers processor and system facts by parsing small text files and asking uname and sysconf.
 * ReadCpuInfo and ReadOsInfo fill a local struct and move it to the caller's only at the end, so a
 * false return leaves the caller's value as it was.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace Kobrinth::Platform {

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // For a blank string both positions are npos, and substr from there would throw.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}
}  // namespace

bool ReadCpuInfo(CpuInfo& out) {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return false;
  CpuInfo info;
  std::set<std::string> packages;
  bool first = true;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      // The second "processor" line ends the first block; after it only processors and package ids
      // are gathered.
      if (info.processors > 0) first = false;
      ++info.processors;
    } else if (key == "physical id") {
      // The set keeps each id once: 16 processors on two packages insert 16 values and leave 2.
      packages.insert(value);
    } else if (!first) {
      continue;  // the other processors repeat the first one's facts
    } else if (key == "vendor_id") {
      info.vendor = value;
    } else if (key == "model name") {
      info.brand = value;
    } else if (key == "cpu family") {
      info.family = std::atoi(value.c_str());
    } else if (key == "model") {
      info.model = std::atoi(value.c_str());
    } else if (key == "stepping") {
      info.stepping = std::atoi(value.c_str());
    } else if (key == "cpu MHz") {
      // The text is in megahertz: "2400.000" becomes 2400000000.
      info.frequencyHz = static_cast<uint64_t>(std::atof(value.c_str()) * 1e6);
    } else if (key == "flags") {
      std::istringstream words(value);
      std::string w;
      while (words >> w) info.flags.push_back(w);
    }
  }
  // The count of "processor" lines stands only when sysconf gives no answer.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) info.processors = static_cast<uint32_t>(online);
  info.packages = static_cast<uint32_t>(packages.size());
  out = std::move(info);
  return true;
}

bool ReadOsInfo(OsInfo& out) {
  utsname u{};
  if (::uname(&u) != 0) return false;
  OsInfo info;
  // "6.8.0-45-generic" gives 6, 8 and 0; a number that cannot be parsed leaves its field at 0.
  std::sscanf(u.release, "%d.%d.%d", &info.major, &info.minor, &info.patch);
  info.build = u.version;
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // The length check keeps a lone quote from being taken for both the opening and the closing
    // one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    info.product = v;
  }
  if (info.product.empty()) info.product = u.sysname;
  out = std::move(info);
  return true;
}

std::string MachineModel() {
  std::ifstream dmi("/sys/devices/virtual/dmi/id/product_name");
  std::string name;
  // A missing or blank product name falls through to uname's hardware name, such as "x86_64".
  if (dmi && std::getline(dmi, name) && !Trim(name).empty()) return Trim(name);
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

}  // namespace Kobrinth::Platform
