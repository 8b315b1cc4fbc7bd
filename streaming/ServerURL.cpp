/*
 * Turns one URL into a file name and a list of servers that can each be put in front of it. With
 * alternatives, the first one found in the URL marks where the server name sits, and the others
 * are substituted there; otherwise the last slash divides the URL.
 */
#include "streaming/ServerURL.h"

#include <vector>

namespace Kobrinth::URL {

void SplitServerURL(const std::string& url, std::string& fileName, ServerList* list) {
  size_t slash = url.rfind('/');
  // Without a slash, fileName keeps the value it had.
  std::string server = url;
  if (slash != std::string::npos) {
    fileName = url.substr(slash + 1);
    server = url.substr(0, slash + 1);
  }
  list->AddServer(server.c_str());
}

ServerURL::ServerURL(const std::string& u) : url(u), list(new ServerList()) {
  SplitServerURL(url, fileName, list.Get());
}

ServerURL::ServerURL(const std::string& u, const std::string& alternatives) : url(u), list(new ServerList()) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t bar = alternatives.find('|', start);
    // An empty string still yields one empty piece.
    pieces.push_back(alternatives.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string prefix;
  for (const auto& piece : pieces) {
    size_t at = url.find(piece);
    // For URL "s/a/f" and alternatives "a|b", piece "a" is found at 2: the prefix is "s/", the
    // file name "/f", and the servers are "s/a" and "s/b".
    if (at == std::string::npos) continue;
    fileName = url.substr(at + piece.size());
    prefix = url.substr(0, at);
    break;
  }
  // Empty when no piece occurs or the match is at position 0; both use the plain split.
  if (prefix.empty()) {
    SplitServerURL(url, fileName, list.Get());
    return;
  }
  for (const auto& piece : pieces) list->AddServer((prefix + piece).c_str());
}

}  // namespace Kobrinth::URL
