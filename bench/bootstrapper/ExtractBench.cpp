// Extraction and verification of a package against the plain tools.
//
// The package is shaped like the setup program's own: one large executable
// (16 MiB, half text-like, half random bytes) and 48 smaller files (240 KiB
// each), about 27 MB, compressed with deflate by the package builder.
// BM_ExtractVerifyCommit: the extractor writes every file under its
// temporary name, checks each new copy's size and MD5 against the archive
// (the verify step of a self-update) and commits them into a fresh folder.
// BM_TarAndMd5sum: the same files as a tar.gz (deflate as well), tar -xzf
// into a fresh folder, then md5sum of every extracted file.
// Reports bytes per second of the uncompressed files; the folders are
// removed outside the timing.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bench/BenchContent.h"
#include "bootstrapper/Extractor.h"
#include "standins/package/PackageBuilder.h"

namespace {

constexpr size_t kLargeSize = 16u << 20;
constexpr int kSmallFiles = 48;
constexpr size_t kSmallSize = 240u << 10;
constexpr uint64_t kTotal = kLargeSize + uint64_t(kSmallFiles) * kSmallSize;

using kobbench::Content;

struct Fixture {
  std::string root, package;

  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kob-extract-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    root = tmpl;
    const std::string tree = root + "/tree/Setup.app/Contents";
    std::filesystem::create_directories(tree + "/MacOS");
    std::filesystem::create_directories(tree + "/Resources");
    std::vector<kobstandin::PackageEntry> entries;
    auto add = [&](const std::string& relative, std::string data) {
      std::ofstream(root + "/tree/" + relative, std::ios::binary) << data;
      std::string name = relative;
      for (char& c : name)
        if (c == '/') c = '\\';
      entries.push_back({name, std::move(data)});
    };
    add("Setup.app/Contents/MacOS/Setup", Content(kLargeSize, 1000));
    for (int i = 0; i < kSmallFiles; ++i)
      add("Setup.app/Contents/Resources/part" + std::to_string(i) + ".dat", Content(kSmallSize, i));
    package = root + "/package.vxp";
    std::string error;
    if (!kobstandin::WritePackage(package, entries, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    const std::string tar = "tar -C " + root + "/tree -czf " + root + "/package.tar.gz Setup.app";
    if (std::system(tar.c_str()) != 0) abort();
    std::filesystem::remove_all(root + "/tree");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

// Every run starts from an empty output folder, made outside the timing.
void EmptyFolderUntimed(benchmark::State& state, const std::string& out) {
  state.PauseTiming();
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  std::filesystem::create_directories(out);
  state.ResumeTiming();
}

void BM_ExtractVerifyCommit(benchmark::State& state) {
  Fixture& f = Get();
  HKARCHIVE archive = 0;
  if (!KFileOpenArchive(f.package.c_str(), 0, 0, &archive)) {
    state.SkipWithError("package does not open");
    return;
  }
  const std::string out = f.root + "/out";
  for (auto _ : state) {
    EmptyFolderUntimed(state, out);
    Bootstrapper::Extractor extractor(archive, out, nullptr);
    extractor.SetVerifyBeforeCommit(true);
    try {
      extractor.Extract("");
    } catch (...) {
      state.SkipWithError("extraction failed");
      break;
    }
    if (extractor.VerificationFailed()) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  KFileCloseArchive(archive);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_TarAndMd5sum(benchmark::State& state) {
  Fixture& f = Get();
  const std::string out = f.root + "/tar-out";
  const std::string command = "tar -C " + out + " -xzf " + f.root + "/package.tar.gz && find " + out +
                              " -type f -print0 | xargs -0 md5sum > /dev/null";
  for (auto _ : state) {
    EmptyFolderUntimed(state, out);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tar or md5sum failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

BENCHMARK(BM_ExtractVerifyCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarAndMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
