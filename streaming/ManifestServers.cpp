// Server choice of the manifest state: the weighted draw over the servers'
// usage at the time of day, file URLs, tries per part and deactivation.
// These run on the fetching threads without a lock of the state: schedules
// and locations are only read; picks and the active flag are atomic.

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/Time.h"
#include "streaming/ManifestInfo.h"

namespace {

bool LocationIsPrefix(const std::string& location, const char* url) {
  return strncasecmp(url, location.c_str(), location.size()) == 0;
}

}  // namespace

void ManifestInfo::PickServer(std::string& location, const std::vector<std::string>& candidates) {
  PickServer(location, candidates, Kobrinth::Time::GetTimeOfDay());
}

void ManifestInfo::PickServer(std::string& location, const std::vector<std::string>& candidates, int64_t timeOfDay) {
  location.clear();
  std::vector<ServerItem*> pool;
  if (candidates.empty()) {
    for (auto& s : servers) pool.push_back(s.second.get());
  } else {
    for (const auto& name : candidates) {
      auto it = servers.find(name);
      if (it != servers.end()) pool.push_back(it->second.get());
    }
  }
  // At most five servers join a draw; the others wait for a later one in
  // which an earlier server is switched off.  Each weight is bounded and the
  // total is summed in 64 bits.
  constexpr size_t kMaxDraw = 5;
  std::vector<std::pair<ServerItem*, int64_t>> draw;
  int64_t total = 0;
  for (ServerItem* s : pool) {
    if (draw.size() >= kMaxDraw) break;
    int64_t usage = s->GetUsage(timeOfDay);
    if (usage <= 0) continue;
    if (usage > kMaxUsage) usage = kMaxUsage;
    draw.emplace_back(s, usage);
    total += usage;
  }
  if (total <= 0) return;
  int64_t r = random->Next(static_cast<int32_t>(total));
  if (r < 0 || r >= total) r = 0;
  int64_t sum = 0;
  for (auto& [server, weight] : draw) {
    sum += weight;
    if (sum > r) {
      server->picks.fetch_add(1, std::memory_order_relaxed);
      location = server->location;
      return;
    }
  }
}

void ManifestInfo::GetFileURL(std::string& url, uint32_t streamId) {
  url.clear();
  FileItem* file = FindEnabledFile(streamId);
  if (!file) return;
  std::string location;
  PickServer(location, file->validServers);
  url = location + file->path + file->fileName;
}

int32_t ManifestInfo::GetServerRetry(const char* url, uint32_t streamId) {
  if (!url || !FindEnabledFile(streamId)) return 10;
  for (const auto& s : servers)
    if (LocationIsPrefix(s.second->location, url)) return s.second->maxRetry;
  return 10;
}

void ManifestInfo::DeactivateServer(const char* url, uint32_t streamId) {
  if (!url || !FindEnabledFile(streamId)) return;
  for (auto& s : servers)
    if (LocationIsPrefix(s.second->location, url) && s.second->canDeactivate >= 1)
      s.second->active.store(false, std::memory_order_relaxed);
}

void ManifestInfo::GetUsageReport(std::string& report) {
  char text[256];
  snprintf(text, sizeof text, "b,%d", rateSource ? rateSource() : 0);
  report = text;
  for (const auto& s : servers) {
    int32_t picks = s.second->picks.load(std::memory_order_relaxed);
    if (picks <= 0) continue;
    snprintf(text, sizeof text, ",%s,%d,%d", s.first.c_str(), picks, s.second->active.load() ? 1 : 0);
    report += text;
  }
}
