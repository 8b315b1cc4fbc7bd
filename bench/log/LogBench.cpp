// Lines per second written to a log file: the log library's file sink, spdlog's
// multi-threaded basic file sink and a plain ofstream under a mutex, each from
// one and from four threads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

#include "log/Log.h"

#ifdef KOB_BENCH_WITH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// Compares the cost of writing one short log line through three file writers, with one thread and
// with four. Each benchmark function runs once in every thread: thread 0 opens the target before
// the loop and closes and deletes it afterwards, while the library's barriers at the loop's start
// and end keep the other threads from logging outside that span. The shared path, logger and
// stream are therefore function statics, and the process id in the file name keeps simultaneous
// runs apart.
std::string BenchFile(const char* name) {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kob-bench-" + name + "-" + std::to_string(getpid()) + ".log";
}

crvn::log::Source gBench("Bench", 1);

void BM_LogFileSink(benchmark::State& state) {
  static const std::string path = BenchFile("crvn");
  if (state.thread_index() == 0) {
    crvn::log::Enable();
    crvn::log::AddSink(new crvn::log::FileSink(path, false));
  }
  // Each thread counts for itself, so no shared counter adds contention; four threads write the
  // same numbers.
  int64_t i = 0;
  for (auto _ : state) {
    CRVN_LOG(gBench, crvn::log::kInfo) << "Downloaded chunk " << i++ << " of the package";
  }
  // Each thread reports its own lines and the library adds them up: four threads of 1000 passes
  // count as 4000.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    crvn::log::RemoveAllSinks();
    std::remove(path.c_str());
  }
}
BENCHMARK(BM_LogFileSink)->Threads(1)->Threads(4)->UseRealTime();

#ifdef KOB_BENCH_WITH_SPDLOG
void BM_SpdlogFileSink(benchmark::State& state) {
  static const std::string path = BenchFile("spdlog");
  static std::shared_ptr<spdlog::logger> logger;
  if (state.thread_index() == 0) {
    logger = spdlog::basic_logger_mt("bench", path, true);
    logger->flush_on(spdlog::level::info);  // a line is in the file when the call returns
  }
  int64_t i = 0;
  for (auto _ : state) {
    logger->info("Downloaded chunk {} of the package", i++);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // spdlog refuses a second logger of the same name, so this one must leave the registry before
    // the function runs again.
    spdlog::drop("bench");
    logger.reset();
    std::remove(path.c_str());
  }
}
BENCHMARK(BM_SpdlogFileSink)->Threads(1)->Threads(4)->UseRealTime();
#endif

void BM_OfstreamUnderMutex(benchmark::State& state) {
  static const std::string path = BenchFile("ofstream");
  static std::ofstream* out = nullptr;
  static std::mutex mutex;
  if (state.thread_index() == 0) out = new std::ofstream(path);
  int64_t i = 0;
  for (auto _ : state) {
    // The lock covers formatting as well as writing and flushing, so lines stay whole but threads
    // also queue for the timestamp.
    std::lock_guard<std::mutex> guard(mutex);
    *out << "I " << crvn::log::FormatTimestamp() << " [Bench] {" << crvn::log::CurrentThreadName()
         << "} Downloaded chunk " << i++ << " of the package\n";
    out->flush();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Deleting the stream closes the file before it is removed.
    delete out;
    out = nullptr;
    std::remove(path.c_str());
  }
}
BENCHMARK(BM_OfstreamUnderMutex)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
