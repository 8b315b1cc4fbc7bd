#pragma once
// The machine's processor and operating-system facts, read from
// /proc/cpuinfo, uname, /etc/os-release and the DMI folder.  Nothing blocks
// beyond reading small system files; missing facts stay empty or 0.

#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

struct CpuInfo {
  std::string vendor;  // "vendor_id", e.g. "GenuineIntel"
  std::string brand;   // "model name"
  int32_t family = 0;  // as displayed: base family plus extended family
  int32_t model = 0;   // as displayed: extended model and base model
  int32_t stepping = 0;
  uint64_t frequencyHz = 0;
  std::vector<std::string> flags;
  uint32_t processors = 0;  // logical processors online
  uint32_t packages = 0;    // distinct physical packages (0 when not told)
};
bool ReadCpuInfo(CpuInfo& out);

struct OsInfo {
  int32_t major = 0, minor = 0, patch = 0;  // the kernel release numbers
  std::string build;                        // the kernel's version text
  std::string product;                      // the distribution's name ("PRETTY_NAME")
};
bool ReadOsInfo(OsInfo& out);

// The machine's model name (DMI product name, else the hardware name).
std::string MachineModel();

}  // namespace Kobrinth::Platform
