// The whole road of a package download, side by side with the tools: an
// archive of 4 MiB files (random bytes, raw chunks and per-file MD5s, made by
// the archive library's writer) served by three local stand-in download
// servers.
//
//  - BM_PackageRoad/<MiB>/<chunk>: streaming starts from the manifest, the
//    package is opened as an archive on the streaming storage, every range
//    is fetched chunk by chunk (RequestData in steps of the chunk size, as
//    the bootstrapper does), and then every file is checked against its
//    MD5, the files side by side on the processors, each read through a
//    fixed buffer.
//  - BM_CurlPlusMD5/<MiB>: `curl -o` of the same bytes from one server, then
//    one MD5 pass over the file it wrote.
//  - BM_Aria2c3/<MiB>: `aria2c -x3` from the three servers.
//
// Each row reports bytes per second and the peak resident memory of the run
// (for the tools, the child's; for the road, this process's high-water mark,
// reset before each run, which includes the in-process servers).  Deleting
// what a run stored (the tools' output, the road's data folder) is not
// timed; the road's own end (closing, with the sync that must come before
// its chunk record is written, and stopping streaming) is.  Every file
// the bench makes lives in one temporary folder that is removed at the end,
// also when a run fails.  KOB_BENCH_READAHEAD=<bytes> sets the read-ahead;
// KOB_BENCH_PREFETCH=0 turns the fetch ahead of the reader off.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/StorageQuery.h"
#include "bench/PeakMemory.h"
#include "core/File.h"
#include "core/MD5.h"
#include "core/ParallelFor.h"
#include "standins/download/DownloadService.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/StorageThread.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/WrittenPackage.h"

namespace {

constexpr size_t kFileSize = 4u << 20;
constexpr uint32_t kRawChunk = 16384;
constexpr int64_t kBlock = 64 << 10;
constexpr int64_t kSplit = 4 << 20;
constexpr uint32_t kCheckPiece = 256u << 10;  // the read buffer of one file check

std::string gTempRoot;  // removed at exit

std::string Hex(const uint8_t* digest) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The stored layout of a file, written piece by piece (never the whole file
// in memory): parts of kSplit data bytes, records of a block and its MD5.
bool WriteStored(const std::string& plain, const std::string& base) {
  std::ifstream in(plain, std::ios::binary);
  std::vector<char> block(static_cast<size_t>(kBlock));
  std::ofstream out;
  for (int64_t at = 0, part = -1;; at += kBlock) {
    in.read(block.data(), kBlock);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (at / kSplit != part) {
      part = at / kSplit;
      out.close();
      out.open(base + "." + std::to_string(part), std::ios::binary | std::ios::trunc);
      if (!out) return false;
    }
    uint8_t digest[16];
    Kobrinth::MD5::Digest(digest, block.data(), static_cast<size_t>(n));
    out.write(block.data(), n);
    out << Hex(digest);
    if (!out) return false;
  }
  return true;
}

struct Fixture {
  std::string root, dataDir, manifest, plain;
  uint64_t packageSize = 0;
  int files = 0;
  std::vector<std::string> names;
  std::vector<std::array<uint8_t, 16>> digests;
  std::vector<std::unique_ptr<kobstandin::DownloadService>> servers;

  explicit Fixture(uint64_t mib) {
    files = static_cast<int>((mib << 20) / kFileSize);
    root = gTempRoot + "/" + std::to_string(mib);
    dataDir = root + "/data";
    std::filesystem::create_directories(root + "/served");
    // Stored files (random bytes do not compress), one file in memory at a time.
    plain = root + "/served/plain.vxp";
    HKARCHIVE archive = streamtest::CreatePackageArchive(plain, kRawChunk);
    if (!archive) abort();
    uint64_t x = 88172645463325252ull;
    std::vector<uint8_t> content(kFileSize);
    for (int i = 0; i < files; ++i) {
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
    packageSize = std::filesystem::file_size(plain);
    if (!WriteStored(plain, root + "/served/package.vxp")) abort();
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<kobstandin::DownloadService>(root + "/served"));
    std::string m = "version=2\r\n";
    for (size_t i = 0; i < servers.size(); ++i)
      m += "server=s" + std::to_string(i) + "\r\n\tlocation=" + servers[i]->BaseUrl() + "\r\n";
    m += "transport=t\r\n\tmd5size=" + std::to_string(kBlock) + "\r\n\tsplitsize=" + std::to_string(kSplit) + "\r\n";
    m +=
        "file=package.vxp\r\n\tname=package.vxp\r\n\tsize=" + std::to_string(packageSize) + "\r\n\ttransportitem=t\r\n";
    manifest = root + "/package.manifest";
    std::ofstream(manifest, std::ios::binary) << m;
    // The served files reach the disk now: left dirty, the kernel writes
    // them back (twice the package) some 30 s later, in the middle of
    // whichever run is timed then, and the road's own writes and syncs
    // queue behind them.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/served")) {
      const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) abort();
      close(fd);
    }
  }
  ~Fixture() {
    servers.clear();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::map<uint64_t, std::unique_ptr<Fixture>>& Fixtures() {
  // Never destroyed by itself: the exit handler empties it.
  static auto* fixtures = new std::map<uint64_t, std::unique_ptr<Fixture>>;
  return *fixtures;
}

Fixture& Get(uint64_t mib) {
  auto& all = Fixtures();
  auto it = all.find(mib);
  if (it != all.end()) return *it->second;
  all.clear();  // one package on disk at a time
  return *(all[mib] = std::make_unique<Fixture>(mib));
}

using kobbench::PeakKiB;
using kobbench::ResetPeak;

bool UseChunkSize(uint32_t chunk) {
  if (Kobrinth::Streaming::GetChunkSize() == chunk && Kobrinth::Storage::ChunkBufferPool::IsReady()) return true;
  Kobrinth::Storage::ChunkBufferPool::Destroy();
  if (!Kobrinth::Streaming::SetChunkSize(chunk)) return false;
  Kobrinth::Storage::ChunkBufferPool::Init();
  return Kobrinth::Streaming::GetChunkSize() == chunk;
}

struct Phases {
  double openSeconds = 0;   // streaming started, the package opened as an archive
  double fetchSeconds = 0;  // RequestData over the whole package
  double loadSeconds = 0;   // loading and checking every file from the disk
  double checkSeconds = 0;  // the MD5 of the files, summed over the threads that checked them
  double closeSeconds = 0;  // closed, streaming shut down, the stored package deleted
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool RunOnce(Fixture& f, Phases& phases) {
  const auto opening = std::chrono::steady_clock::now();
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
    phases.openSeconds += SecondsSince(opening);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; ok && offset < f.packageSize; offset += step) {
      const uint64_t length = std::min(step, f.packageSize - offset);
      if (!Kobrinth::Vexpak::IsRangeLocal(stream, offset, length))
        ok = Kobrinth::Streaming::RequestData(stream, offset, length, nullptr, 0);
    }
    phases.fetchSeconds += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    // The files are checked side by side on the processors (one file's
    // digest is one serial stream, but a package has many files), each read
    // through one fixed buffer per thread, never whole into memory.
    std::atomic<bool> allGood{ok};
    std::atomic<int64_t> md5Nanos{0};
    if (ok)
      Kobrinth::Jobs::ParallelFor(static_cast<size_t>(f.files), [&](size_t i) {
        if (!allGood.load()) return;
        thread_local std::unique_ptr<char[]> piece(new char[kCheckPiece]);
        HKFILE file = nullptr;
        bool good = KFileOpenFileEx(archive, f.names[i].c_str(), nullptr, 0, &file, nullptr, -1) && file &&
                    KFileGetFileSize(file) == kFileSize;
        Kobrinth::MD5::Context context;
        Kobrinth::MD5::Init(&context);
        int64_t nanos = 0;
        for (uint64_t done = 0; good && done < kFileSize;) {
          uint32_t got = 0;
          good = KFileReadFile(file, piece.get(), kCheckPiece, &got) && got > 0;
          if (!good) break;
          const auto md5Start = std::chrono::steady_clock::now();
          Kobrinth::MD5::Update(&context, piece.get(), got);
          nanos +=
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - md5Start).count();
          done += got;
        }
        if (file) KFileCloseFile(file);
        uint8_t digest[16];
        Kobrinth::MD5::Final(&context, digest);
        md5Nanos += nanos;
        if (!good || memcmp(digest, f.digests[i].data(), 16) != 0) allGood.store(false);
      });
    ok = allGood.load();
    phases.checkSeconds += static_cast<double>(md5Nanos.load()) / 1e9;
    phases.loadSeconds += SecondsSince(start);
  }
  const auto closing = std::chrono::steady_clock::now();
  if (handle) KFileCloseFile(handle);
  if (archive) KFileCloseArchive(archive);
  ShutdownStreaming();
  phases.closeSeconds += SecondsSince(closing);
  return ok;
}

// Deleting what a run stored is the bench's own tidying (the tools' output
// is deleted the same way), not part of the timed road.
void DeleteUntimed(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  state.ResumeTiming();
}

void BM_PackageRoad(benchmark::State& state) {
  Fixture& f = Get(static_cast<uint64_t>(state.range(0)));
  if (const char* readAhead = getenv("KOB_BENCH_READAHEAD"))
    Kobrinth::Storage::SetReadAheadBytes(std::strtoull(readAhead, nullptr, 10));
  if (const char* prefetch = getenv("KOB_BENCH_PREFETCH"))
    Kobrinth::Storage::SetPrefetchEnabled(std::strcmp(prefetch, "0") != 0);
  if (!UseChunkSize(static_cast<uint32_t>(state.range(1)))) {
    state.SkipWithError("chunk size refused");
    return;
  }
  uint64_t peak = 0;
  Phases phases;
  // Memory after each run, to tell a leak (heap in use grows) from
  // fragmentation (free heap held grows) from neither.  glibc counts the
  // chunks its per-thread caches hold as in use: that figure creeps up by a
  // few KiB per run towards a bound (the caches of the long-lived threads);
  // with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 it stays flat.
  struct AfterRun {
    uint64_t peakKiB, residentKiB, heapInUse, heapFree, serverRequests, serverLogBytes;
    double seconds, fetchSeconds, loadSeconds, closeSeconds;  // of this run
  };
  std::vector<AfterRun> after;
  for (auto _ : state) {
    ResetPeak();
    const Phases before = phases;
    const auto runStart = std::chrono::steady_clock::now();
    const bool ok = RunOnce(f, phases);
    const double runSeconds = SecondsSince(runStart);
    const uint64_t runPeak = PeakKiB();
    peak = std::max(peak, runPeak);
    DeleteUntimed(state, f.dataDir);
    // The in-process stand-in servers keep records of the requests they
    // served (their tests read them): every request, and again every ranged
    // GET answered whole.  Counted, then forgotten, so that the memory
    // measured after the run is the road's own.
    uint64_t requests = 0, logBytes = 0;
    const auto count = [&logBytes](const kobstandin::RecordedRequest& r) {
      logBytes += sizeof r + r.method.capacity() + r.target.capacity() + r.body.capacity();
      for (const auto& h : r.headers) logBytes += sizeof h + h.first.capacity() + h.second.capacity();
    };
    for (const auto& server : f.servers) {
      for (const auto& r : server->Requests()) {
        ++requests;
        count(r);
      }
      for (const auto& r : server->WholeReplies()) count(r);
      server->ClearRequests();
    }
    const struct mallinfo2 heap = mallinfo2();
    after.push_back({runPeak, kobbench::ResidentKiB(), heap.uordblks, heap.fordblks, requests, logBytes, runSeconds,
                     phases.fetchSeconds - before.fetchSeconds, phases.loadSeconds - before.loadSeconds,
                     phases.closeSeconds - before.closeSeconds});
    if (!ok) {
      state.SkipWithError("package road failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.packageSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  if (!after.empty()) {
    state.counters["rss_growth_MiB"] =
        (static_cast<double>(after.back().residentKiB) - static_cast<double>(after.front().residentKiB)) / 1024.0;
    for (size_t i = 0; i < after.size(); ++i)
      fprintf(stderr,
              "run %zu: %.3f s (fetch %.3f, load and check %.3f, close %.3f); peak %.1f MiB, resident after %.1f MiB, "
              "heap in use %.2f MiB, free heap held %.2f MiB; "
              "the servers' request records of the run (forgotten): %llu, %.1f MiB\n",
              i + 1, after[i].seconds, after[i].fetchSeconds, after[i].loadSeconds, after[i].closeSeconds,
              after[i].peakKiB / 1024.0, after[i].residentKiB / 1024.0, after[i].heapInUse / 1048576.0,
              after[i].heapFree / 1048576.0, static_cast<unsigned long long>(after[i].serverRequests),
              after[i].serverLogBytes / 1048576.0);
  }
  // Where the time goes: the start, the fetch, the load and check of every
  // file, and the end.
  const double runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["open_s"] = phases.openSeconds / runs;
  state.counters["fetch_s"] = phases.fetchSeconds / runs;
  state.counters["load_s"] = phases.loadSeconds / runs;
  state.counters["load_md5_s"] = phases.checkSeconds / runs;
  state.counters["close_s"] = phases.closeSeconds / runs;
}

// Runs a program, waits for it; false unless it exits with 0.  Its peak
// resident memory (KiB) goes to `peakKiB`.
bool RunProgram(const std::vector<std::string>& argv, uint64_t& peakKiB) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  peakKiB = std::max<uint64_t>(peakKiB, static_cast<uint64_t>(usage.ru_maxrss));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Md5OfFile(const std::string& path, std::string& hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Kobrinth::MD5::Context ctx;
  Kobrinth::MD5::Init(&ctx);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    Kobrinth::MD5::Update(&ctx, buffer.data(), static_cast<size_t>(in.gcount()));
  uint8_t digest[16];
  Kobrinth::MD5::Final(&ctx, digest);
  hex = Hex(digest);
  return true;
}

void BM_CurlPlusMD5(benchmark::State& state) {
  Fixture& f = Get(static_cast<uint64_t>(state.range(0)));
  const std::string out = f.root + "/curl.out";
  std::string expected;
  if (!Md5OfFile(f.plain, expected)) state.SkipWithError("no package");
  uint64_t peak = 0;
  for (auto _ : state) {
    DeleteUntimed(state, out);
    std::string hex;
    if (!RunProgram({"curl", "-s", "-o", out, f.servers[0]->BaseUrl() + "plain.vxp"}, peak) || !Md5OfFile(out, hex) ||
        hex != expected) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.packageSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_Aria2c3(benchmark::State& state) {
  Fixture& f = Get(static_cast<uint64_t>(state.range(0)));
  const std::string out = f.root + "/aria2.out";
  uint64_t peak = 0;
  for (auto _ : state) {
    DeleteUntimed(state, out);
    std::vector<std::string> argv = {"aria2c",
                                     "-q",
                                     "-x3",
                                     "-s3",
                                     "--file-allocation=none",
                                     "--allow-overwrite=true",
                                     "--auto-file-renaming=false",
                                     "-d",
                                     f.root,
                                     "-o",
                                     "aria2.out"};
    for (auto& s : f.servers) argv.push_back(s->BaseUrl() + "plain.vxp");
    std::error_code ec;
    if (!RunProgram(argv, peak) || std::filesystem::file_size(out, ec) != f.packageSize) {
      state.SkipWithError("aria2c failed");
      break;
    }
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.packageSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

// Wake-ups of the idle streaming threads: streaming runs with nothing to
// do for a second; the voluntary context switches of the process thread
// and the HTTP connection thread are counted (0 expected).
uint64_t SwitchesOf(const char* threadName) {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != threadName) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtoull(line.c_str() + 24, nullptr, 10);
  }
  return total;
}

void BM_IdleWakeups(benchmark::State& state) {
  Fixture& f = Get(256);
  uint64_t wakeups = 0;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::create_directories(f.dataDir);
    if (!InitializeStreaming(f.manifest.c_str(), f.dataDir.c_str(), nullptr, nullptr)) {
      state.SkipWithError("streaming did not start");
      break;
    }
    // One request first, so that the HTTP thread exists and went idle.
    Kobrinth::File::StreamRecord* stream = nullptr;
    if (Kobrinth::File::Open((f.dataDir + "/package.vxp").c_str(), 0x1005, &stream)) {
      Kobrinth::Streaming::RequestData(stream, 0, 1, nullptr, 0);
      Kobrinth::File::Close(stream);
    }
    usleep(100 * 1000);
    const uint64_t before = SwitchesOf("StreamingProc") + SwitchesOf("HTTP Connection");
    usleep(1000 * 1000);
    wakeups += SwitchesOf("StreamingProc") + SwitchesOf("HTTP Connection") - before;
    ShutdownStreaming();
    std::filesystem::remove_all(f.dataDir, ec);
  }
  state.counters["idle_wakeups_per_s"] = static_cast<double>(wakeups) / static_cast<double>(state.iterations());
}

// Side by side per size: the tools, then the road at each chunk size.
void Rows256(benchmark::internal::Benchmark* b) {
  b->Args({256, 16 << 10})->Args({256, 64 << 10})->Args({256, 1 << 20});
}
void Rows1024(benchmark::internal::Benchmark* b) {
  b->Args({1024, 16 << 10})->Args({1024, 64 << 10})->Args({1024, 1 << 20});
}

BENCHMARK(BM_CurlPlusMD5)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Aria2c3)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackageRoad)->Apply(Rows256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IdleWakeups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlPlusMD5)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Aria2c3)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackageRoad)->Apply(Rows1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: very large buffers (a whole package the stand-in
  // reads for curl) go back to the system when freed, so that the peak of
  // one row does not stay resident into the next; the 4 MiB file buffers of
  // the load stay on the heap and are reused.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kob-path-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  gTempRoot = tmpl;
  // Removed however the run ends (benchmark's own exit paths included).
  std::atexit([] {
    Fixtures().clear();
    std::error_code ec;
    std::filesystem::remove_all(gTempRoot, ec);
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixtures().clear();
  std::error_code ec;
  std::filesystem::remove_all(gTempRoot, ec);
  return 0;
}
