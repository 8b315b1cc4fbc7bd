/*
 * Turns a file name into its number in two lookups: first by the exact spelling, then, for a
 * spelling not met before, by its absolute, slash-separated, lower-case form. Both maps and the
 * counter share one object and one mutex.
 */
#include "streaming/StreamIds.h"

#include <map>
#include <mutex>
#include <string>

#include "core/Mutex.h"
#include "streaming/StreamingFiles.h"

namespace Kobrinth::Streaming {

namespace {

struct StreamNames {
  Kobrinth::Lock::Mutex mutex;
  std::map<std::string, uint32_t> exact;
  std::map<std::string, uint32_t> normalised;
  uint32_t last = 0;
};

StreamNames& Names() {
  static StreamNames* names = new StreamNames();  // lives for the process
  return *names;
}

}  // namespace

uint32_t FindStream(const char* name) {
  if (!name) return 0;
  StreamNames& n = Names();
  std::lock_guard<Kobrinth::Lock::Mutex> hold(n.mutex);
  auto it = n.exact.find(name);
  if (it != n.exact.end()) return it->second;
  std::string text(name);
  if (text.size() > 1023) text.resize(1023);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string key = AbsolutePath(text);
  if (key.empty()) return 0;
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  uint32_t id;
  auto found = n.normalised.find(key);
  if (found != n.normalised.end()) {
    id = found->second;
  } else {
    id = ++n.last;
    n.normalised[key] = id;
  }
  // The answer is kept under this spelling, so a relative name is resolved just once and keeps its
  // id through a change of working directory until the maps are cleared.
  n.exact[name] = id;
  return id;
}

void ClearStreamNames() {
  StreamNames& n = Names();
  std::lock_guard<Kobrinth::Lock::Mutex> hold(n.mutex);
  // Emptied together, or an old spelling would keep its id while another spelling of the same file
  // got a new one.
  n.exact.clear();
  n.normalised.clear();
}

}  // namespace Kobrinth::Streaming
