#pragma once
// Reading the files the crash tests make: a whole file, and one section of
// a crash report.
#include <fstream>
#include <sstream>
#include <string>

namespace crashtest {

// The file's bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report's section by key ("" for none).
inline std::string Section(const std::string& report, const std::string& key) {
  const std::string open = "<" + key + ":>\r\n";
  const std::string close = "\r\n<:" + key + ">\r\n\r\n";
  const size_t begin = report.find(open);
  if (begin == std::string::npos) return std::string();
  const size_t end = report.find(close, begin);
  if (end == std::string::npos) return std::string();
  return report.substr(begin + open.size(), end - begin - open.size());
}

}  // namespace crashtest
