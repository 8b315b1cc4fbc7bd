// A 256 MiB file fetched from three local stand-in download servers: through
// the transports (stored parts with MD5 blocks, three fetching threads), with
// aria2c -x3 from the same three servers (the plain file), and with curl -o
// from one.  Reports bytes per second; compare the rows side by side.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standins/download/DownloadService.h"
#include "streaming/ManifestItem.h"
#include "streaming/ServerList.h"
#include "streaming/Transport.h"

namespace {

constexpr int64_t kSize = 256ll << 20;
constexpr int64_t kBlock = 64 << 10;
constexpr int64_t kSplit = 4 << 20;

struct Fixture {
  std::string root;
  std::string data;
  std::vector<std::unique_ptr<kobstandin::DownloadService>> servers;

  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kob-transport-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    root = tmpl;
    data.resize(static_cast<size_t>(kSize));
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&data[i], &x, 8);
    }
    std::ofstream(root + "/plain.bin", std::ios::binary) << data;
    if (!kobstandin::WriteStoredParts(data, root + "/stored.bin", kBlock, kSplit)) abort();
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<kobstandin::DownloadService>(root));
  }
  ~Fixture() {
    servers.clear();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::unique_ptr<Fixture>& Holder() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& Get() {
  if (!Holder()) {
    Holder() = std::make_unique<Fixture>();
    // The files go when the run ends, however it ends.
    std::atexit([] { Holder().reset(); });
  }
  return *Holder();
}

void BM_Transports(benchmark::State& state) {
  Fixture& f = Get();
  Kobrinth::Streaming::Manifests::TransportItem item("t");
  item.md5Size = static_cast<int32_t>(kBlock);
  item.splitSize = static_cast<int32_t>(kSplit);
  std::string out(static_cast<size_t>(kSize), '\0');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    bool ok[3] = {true, true, true};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        Kobrinth::Streaming::Transport::FetchRequest r;
        r.transport = &item;
        r.url = f.servers[0]->BaseUrl() + "stored.bin";
        r.relativePath = "stored.bin";
        r.attempts = 5;
        r.serverList = new Kobrinth::URL::ServerList();
        for (auto& s : f.servers) r.serverList->AddServer(s->BaseUrl().c_str());
        for (int64_t offset = t * kSplit; offset < kSize; offset += 3 * kSplit)
          ok[t] = ok[t] && Kobrinth::Streaming::Transport::Fetch(r, out.data() + offset, kSize, offset,
                                                                 static_cast<int32_t>(kSplit));
      });
    }
    for (auto& th : threads) th.join();
    if (!ok[0] || !ok[1] || !ok[2] || out != f.data) state.SkipWithError("transport fetch failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void RunTool(benchmark::State& state, const std::string& command, const std::string& outPath) {
  Fixture& f = Get();
  for (auto _ : state) {
    std::filesystem::remove(outPath);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
  std::ifstream in(outPath, std::ios::binary | std::ios::ate);
  if (static_cast<int64_t>(in.tellg()) != kSize) state.SkipWithError("wrong size");
  state.SetBytesProcessed(state.iterations() * kSize);
  (void)f;
}

void BM_Aria2c3Servers(benchmark::State& state) {
  Fixture& f = Get();
  std::string out = f.root + "/aria2.out";
  std::string command =
      "aria2c -q -x3 -s3 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false"
      " -d " +
      f.root + " -o aria2.out";
  for (auto& s : f.servers) command += " " + s->BaseUrl() + "plain.bin";
  RunTool(state, command, out);
}

void BM_CurlOneServer(benchmark::State& state) {
  Fixture& f = Get();
  std::string out = f.root + "/curl.out";
  RunTool(state, "curl -s -o " + out + " " + f.servers[0]->BaseUrl() + "plain.bin", out);
}

BENCHMARK(BM_Transports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Aria2c3Servers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlOneServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
