// The whole road of a package download: a 256 MiB archive (64 files, raw
// chunks and per-file MD5s, made by the archive library's writer) served by three
// local stand-in download servers; streaming starts from its manifest, the
// package is opened as an archive on the streaming storage, every range is
// fetched chunk by chunk (RequestData in steps of the chunk size, 64 KiB
// here, as the bootstrapper does), and every file is loaded and checked against its MD5.
// Reports bytes per second and the peak resident memory of the run (the
// process's high-water mark is reset before each run).  Compare with
// bench_streaming_transports, which fetches the same amount through the
// transports alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/StorageQuery.h"
#include "core/File.h"
#include "core/MD5.h"
#include "standins/download/DownloadService.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/WrittenPackage.h"

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileSize = 4u << 20;  // 64 x 4 MiB = 256 MiB
constexpr uint32_t kRawChunk = 16384;
constexpr int64_t kBlock = 64 << 10;
// Chunks of 64 KiB: the stand-in server keeps one finished thread per
// connection until it stops, so the 16384 requests of 16 KiB chunks would
// exhaust it.
constexpr uint32_t kChunk = 64 << 10;
constexpr int64_t kSplit = 4 << 20;

struct Fixture {
  std::string root, dataDir, manifest, package;
  uint64_t packageSize = 0;
  std::vector<std::string> names;
  std::vector<std::array<uint8_t, 16>> digests;
  std::vector<std::unique_ptr<kobstandin::DownloadService>> servers;

  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kob-path-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    root = tmpl;
    dataDir = root + "/data";
    std::filesystem::create_directories(root + "/served");
    {
      // Stored files (random bytes do not compress), written in pieces of
      // 1 MiB, one file in memory at a time.
      const std::string path = root + "/package.vxp";
      HKARCHIVE archive = streamtest::CreatePackageArchive(path, kRawChunk);
      if (!archive) abort();
      uint64_t x = 88172645463325252ull;
      std::vector<uint8_t> content(kFileSize);
      for (int i = 0; i < kFiles; ++i) {
        for (size_t at = 0; at + 8 <= content.size(); at += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          memcpy(&content[at], &x, 8);
        }
        names.push_back("pkg\\file" + std::to_string(i) + ".bin");
        digests.emplace_back();
        Kobrinth::MD5::Digest(digests.back().data(), content.data(), content.size());
        if (!streamtest::PutPackageFile(archive, names.back(), content.data(), content.size(), 0)) abort();
      }
      if (!KFileCloseArchive(archive)) abort();
      const std::string bytes = streamtest::ReadWholeFile(path);
      std::filesystem::remove(path);
      packageSize = bytes.size();
      if (!kobstandin::WriteStoredParts(bytes, root + "/served/package.vxp", kBlock, kSplit)) abort();
    }
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<kobstandin::DownloadService>(root + "/served"));
    std::string m = "version=2\r\n";
    for (size_t i = 0; i < servers.size(); ++i)
      m += "server=s" + std::to_string(i) + "\r\n\tlocation=" + servers[i]->BaseUrl() + "\r\n";
    m += "transport=t\r\n\tmd5size=" + std::to_string(kBlock) + "\r\n\tsplitsize=" + std::to_string(kSplit) + "\r\n";
    m += "file=package.vxp\r\n\tname=package.vxp\r\n\tsize=" + std::to_string(packageSize) + "\r\n\ttransportitem=t\r\n";
    manifest = root + "/package.manifest";
    std::ofstream(manifest, std::ios::binary) << m;
    Kobrinth::Streaming::SetChunkSize(kChunk);
    Kobrinth::Storage::ChunkBufferPool::Init();
  }
  ~Fixture() {
    servers.clear();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();
  return *f;
}

// Peak resident memory in KiB since the last reset.
uint64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool RunOnce(Fixture& f) {
  std::error_code ec;
  std::filesystem::remove_all(f.dataDir, ec);
  std::filesystem::create_directories(f.dataDir);
  if (!InitializeStreaming(f.manifest.c_str(), f.dataDir.c_str(), nullptr, nullptr)) return false;
  bool ok = false;
  HKARCHIVE archive = 0;
  HKFILE handle = nullptr;
  if (KFileOpenArchive((f.dataDir + "/package.vxp").c_str(), 0, 0, &archive) &&
      KFileGetArchiveFileHandle(archive, &handle)) {
    Kobrinth::File::StreamRecord* stream = Kobrinth::Vexpak::GetFileStream(handle);
    const uint64_t step = Kobrinth::Streaming::GetChunkSize();
    ok = true;
    for (uint64_t offset = 0; ok && offset < f.packageSize; offset += step) {
      const uint64_t length = std::min(step, f.packageSize - offset);
      if (!Kobrinth::Vexpak::IsRangeLocal(stream, offset, length))
        ok = Kobrinth::Streaming::RequestData(stream, offset, length, nullptr, 0);
    }
    for (int i = 0; ok && i < kFiles; ++i) {
      void* buffer = nullptr;
      uint32_t size = 0;
      ok = KFileLoadFile(archive, f.names[i].c_str(), &buffer, &size, 0, 0) && size == kFileSize;
      if (ok) {
        uint8_t digest[16];
        Kobrinth::MD5::Digest(digest, buffer, size);
        ok = memcmp(digest, f.digests[i].data(), 16) == 0;
      }
      KFileUnloadFile(buffer);
    }
  }
  if (handle) KFileCloseFile(handle);
  if (archive) KFileCloseArchive(archive);
  ShutdownStreaming();
  return ok;
}

void BM_PackageRoad(benchmark::State& state) {
  Fixture& f = Get();
  uint64_t peak = 0;
  for (auto _ : state) {
    ResetPeak();
    if (!RunOnce(f)) {
      state.SkipWithError("package road failed");
      break;
    }
    peak = std::max(peak, PeakKiB());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.packageSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_PackageRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
