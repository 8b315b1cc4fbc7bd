// The Agent package road of the update handler against the plain tools.
//
// BM_UpdateHandlerInstall: a 256 MiB Agent package (64 files of 4 MiB under
// Agent.app, half text-like and half random bytes, compressed with deflate by
// the package builder) served by three local stand-in download servers; the
// update handler streams it chunk by chunk, opens it as an archive,
// extracts it through temporary names, commits and verifies every MD5.
// BM_CurlAndTar: the same 64 files as a tar.gz (deflate as well) from one
// stand-in server with curl -o, then tar -xzf into a fresh folder.
// Reports bytes per second (of the uncompressed 256 MiB) and peak resident
// memory: the process's high-water mark (reset before each run) for the
// handler, the larger of curl's and tar's (/usr/bin/time) for the tools.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchContent.h"
#include "bench/PeakMemory.h"
#include "bootstrapper/States.h"
#include "bootstrapper/UpdateHandler.h"
#include "standins/download/DownloadService.h"
#include "standins/package/PackageBuilder.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/Streaming.h"

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileSize = 4u << 20;
constexpr uint64_t kTotal = uint64_t(kFiles) * kFileSize;
// 64 KiB chunks: the stand-in server keeps one finished thread per
// connection until it stops (see bench_streaming_package).
constexpr uint32_t kChunk = 64 << 10;
constexpr int64_t kBlock = 64 << 10;
constexpr int64_t kSplit = 4 << 20;

using kobbench::Content;

struct Fixture {
  std::string root, manifest, tarUrl;
  std::vector<std::unique_ptr<kobstandin::DownloadService>> servers;
  std::unique_ptr<kobstandin::DownloadService> tarServer;

  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kob-update-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/served");
    std::filesystem::create_directories(root + "/tree/Agent.app/Contents/Resources");
    {
      std::vector<kobstandin::PackageEntry> entries;
      for (int i = 0; i < kFiles; ++i) {
        std::string data = Content(kFileSize, i);
        std::string name = "file" + std::to_string(i) + ".bin";
        std::ofstream(root + "/tree/Agent.app/Contents/Resources/" + name, std::ios::binary) << data;
        entries.push_back({"Agent.app\\Contents\\Resources\\" + name, std::move(data)});
      }
      std::string error;
      if (!kobstandin::WritePackage(root + "/package.vxp", entries, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
      }
    }
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<kobstandin::DownloadService>(root + "/served"));
    kobstandin::PublishOptions o;
    o.outDir = root + "/served";
    o.name = "SetupOSX.vxp";
    o.md5size = kBlock;
    o.splitsize = kSplit;
    for (auto& s : servers) o.servers.push_back(s->BaseUrl());
    o.manifestPath = manifest = root + "/agent.mfil";
    std::string error;
    if (!kobstandin::PublishPackage(root + "/package.vxp", o, &error)) abort();
    std::filesystem::remove(root + "/package.vxp");

    std::filesystem::create_directories(root + "/plain");
    std::string tar = "tar -C " + root + "/tree -czf " + root + "/plain/agent.tar.gz Agent.app";
    if (std::system(tar.c_str()) != 0) abort();
    std::filesystem::remove_all(root + "/tree");
    tarServer = std::make_unique<kobstandin::DownloadService>(root + "/plain");
    tarUrl = tarServer->BaseUrl() + "agent.tar.gz";

    Kobrinth::Streaming::SetChunkSize(kChunk);
    Kobrinth::Storage::ChunkBufferPool::Init();
    // The archive library's signature check is measured by its own bench;
    // this road checks every file's MD5.
    Bootstrapper::SetSignatureCheck([](HKARCHIVE, const std::string&) { return true; });
  }
  ~Fixture() {
    servers.clear();
    tarServer.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::string& RootToRemove() {
  static std::string root;
  return root;
}

Fixture& Get() {
  // Kept for the whole run (its servers' threads outlive the benchmarks);
  // only its files are removed at exit.
  static Fixture* f = [] {
    auto* fixture = new Fixture();
    RootToRemove() = fixture->root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(RootToRemove(), ec);
    });
    return fixture;
  }();
  return *f;
}

// The largest resident size (KiB) that /usr/bin/time wrote for a command.
uint64_t ReadMaxRss(const std::string& path) {
  std::ifstream in(path);
  uint64_t kib = 0;
  in >> kib;
  return kib;
}

using kobbench::PeakKiB;
using kobbench::ResetPeak;

void BM_UpdateHandlerInstall(benchmark::State& state) {
  Fixture& f = Get();
  uint64_t peak = 0;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove_all(f.root + "/agent", ec);
    ResetPeak();
    Bootstrapper::UpdateHandler handler(nullptr, nullptr);
    handler.QueryPatchService("", 1);
    bool ok = false;
    try {
      ok = handler.DownloadAndExtractArchive(f.manifest, f.root + "/agent", f.root + "/agent/SetupOSX.vxp",
                                             f.root + "/agent", Bootstrapper::ZONE_INSTALLAGENT, true);
    } catch (...) {
    }
    if (!ok) {
      state.SkipWithError("update handler failed");
      break;
    }
    peak = std::max(peak, PeakKiB());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_CurlAndTar(benchmark::State& state) {
  Fixture& f = Get();
  uint64_t peak = 0;
  const std::string curlRss = f.root + "/curl.rss", tarRss = f.root + "/tar.rss";
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove_all(f.root + "/tar-out", ec);
    std::filesystem::create_directories(f.root + "/tar-out");
    std::string command = "/usr/bin/time -f %M -o " + curlRss + " curl -s -o " + f.root + "/agent.tar.gz " + f.tarUrl +
                          " && /usr/bin/time -f %M -o " + tarRss + " tar -C " + f.root + "/tar-out -xzf " + f.root +
                          "/agent.tar.gz";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl or tar failed");
      break;
    }
    peak = std::max({peak, ReadMaxRss(curlRss), ReadMaxRss(tarRss)});
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_UpdateHandlerInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlAndTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
