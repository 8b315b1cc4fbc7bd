#pragma once
// A package served by three stand-in download servers for the streaming
// tests: random bytes stored as parts of MD5-suffixed blocks, a manifest
// that lists the servers, the transport and the file, and a data folder.

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/File.h"
#include "standins/download/DownloadService.h"
#include "streaming/ChunkBufferPool.h"
#include "testsupport/TestSupport.h"

namespace streamtest {

constexpr int64_t kBlock = 1024;
constexpr int64_t kSplit = 65536;

inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct Package {
  // Lays the package out and starts `servers` servers over it.
  explicit Package(size_t size, int servers = 3, const std::string& name = "pkg.bin") : fileName(name) {
    root = kobtest::MakeTempDir("pkg");
    serverRoot = root + "/served";
    dataDir = root + "/data";
    std::filesystem::create_directories(serverRoot);
    std::filesystem::create_directories(dataDir);
    data = RandomBytes(size, 17);
    WriteStoredParts(serverRoot);
    for (int i = 0; i < servers; ++i)
      this->servers.push_back(std::make_unique<kobstandin::DownloadService>(serverRoot));
    manifest = root + "/pkg.manifest";
    WriteManifest();
    Kobrinth::Storage::ChunkBufferPool::Init();
  }

  void WriteStoredParts(const std::string& folder) const {
    kobstandin::WriteStoredParts(data, folder + "/" + fileName, kBlock, kSplit);
  }

  void WriteManifest() const { kobtest::WriteFile(manifest, ManifestText()); }

  std::string ManifestText() const {
    std::string m = "version=2\r\n";
    for (size_t i = 0; i < servers.size(); ++i)
      m += "server=s" + std::to_string(i) + "\r\n\tlocation=" + servers[i]->BaseUrl() +
           "\r\n\tmaxretry=" + std::to_string(maxRetry) + "\r\n";
    m += "transport=t\r\n\tmd5size=" + std::to_string(kBlock) + "\r\n\tsplitsize=" + std::to_string(kSplit) + "\r\n";
    m += "file=" + fileName + "\r\n\tname=" + fileName + "\r\n\tsize=" + std::to_string(data.size()) +
         "\r\n\ttransportitem=t\r\n";
    return m;
  }

  size_t RequestCount() const {
    size_t n = 0;
    for (const auto& s : servers) n += s->RequestCount();
    return n;
  }

  // Requests so far, server by server.
  std::vector<size_t> RequestCounts() const {
    std::vector<size_t> counts;
    for (const auto& s : servers) counts.push_back(s->RequestCount());
    return counts;
  }

  // The targets requested from every server after the given counts.
  std::vector<std::string> RequestedTargets(const std::vector<size_t>& since = {}) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::vector<kobstandin::RecordedRequest> requests = servers[i]->Requests();
      for (size_t j = i < since.size() ? since[i] : 0; j < requests.size(); ++j) out.push_back(requests[j].target);
    }
    return out;
  }

  std::string LocalPath() const { return dataDir + "/" + fileName; }

  // Tries per part on the servers (the manifest's "maxretry").
  int maxRetry = 2;
  std::string root, serverRoot, dataDir, manifest, fileName, data;
  std::vector<std::unique_ptr<kobstandin::DownloadService>> servers;
};

inline std::string WorkingDirectory() {
  char buffer[1024];
  return Kobrinth::File::GetWorkingDirectory(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace streamtest
