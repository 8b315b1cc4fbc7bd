#include "src/BootstrapperAnalytics/PathText.h"

#include <cstring>

#include "platform/SpecialFolders.h"

namespace cva::analytics {

namespace {

bool StartsAPath(const std::string& text, size_t at) {
  return at == 0 || std::strchr(" \t\r\n\"'=:,([<", text[at - 1]) != nullptr;
}

bool EndsThePath(const std::string& text, size_t at) {
  return at == text.size() || text[at] == '/' || std::strchr(" \t\r\n\"'),]>:;", text[at]) != nullptr;
}

}  // namespace

std::string HomeAsTilde(const std::string& text) { return HomeAsTilde(text, Kobrinth::Platform::HomeFolder()); }

std::string HomeAsTilde(const std::string& text, std::string home) {
  while (home.size() > 1 && home.back() == '/') {
    home.pop_back();
  }
  if (home.size() < 2 || home.front() != '/') {
    return text;
  }
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
    if (at < from || !StartsAPath(text, at) || !EndsThePath(text, at + home.size())) {
      continue;
    }
    out.append(text, from, at - from);
    out += "~";
    from = at + home.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace cva::analytics
