#pragma once
// The process's peak resident memory, for benchmarks that report it beside
// their rate.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kobbench {

// Peak resident memory in KiB since the last ResetPeak (0 when unknown).
inline uint64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Resident memory now, in KiB (0 when unknown).
inline uint64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Starts a new peak from the current resident size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kobbench
