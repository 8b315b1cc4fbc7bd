#pragma once
// Splits a URL into a server part and a file part and registers the server
// part (or several alternative servers) in a list of its own.  Nothing blocks.

#include <string>

#include "core/RefCounted.h"
#include "streaming/ServerList.h"

namespace Kobrinth::URL {

// Splits at the last '/': the file name is what follows it, the server part
// everything up to and including it (the whole URL when there is no '/').
void SplitServerURL(const std::string& url, std::string& fileName, ServerList* list);

class ServerURL {
 public:
  explicit ServerURL(const std::string& url);
  // `alternatives` is a '|'-separated list of interchangeable server names.
  ServerURL(const std::string& url, const std::string& alternatives);

  std::string url;
  std::string fileName;
  Kobrinth::Jobs::RefPtr<ServerList> list;
};

}  // namespace Kobrinth::URL
