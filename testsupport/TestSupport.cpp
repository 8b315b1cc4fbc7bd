/*
 * Keeps the sandbox root that EnterSandbox stores and builds numbered folders below it, beside
 * file, path and waiting helpers. The root must be set before MakeTempDir runs, since its paths
 * start with it.
 */
#include "testsupport/TestSupport.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kobtest {

namespace {
std::string g_sandbox;
std::atomic<int> g_counter{0};
}  // namespace

void SetSandboxDir(const std::string& dir) { g_sandbox = dir; }

const std::string& SandboxDir() { return g_sandbox; }

std::string MakeTempDir(const std::string& hint) {
  // The atomic counter gives concurrent callers different numbers whatever their hints: "a" then
  // "b" yield a-0 and b-1.
  std::string dir = g_sandbox + "/" + hint + "-" + std::to_string(g_counter.fetch_add(1));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string BuildDir() {
  if (const char* env = std::getenv("KOB_BINARY_DIR")) return env;
  std::error_code ec;
  // The link names the running executable, so the result doesn't depend on the working directory;
  // if it can't be read, "." is used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::atomic<bool>& flag) {
  // The lambda selects the template overload, which polls with the default deadline.
  return WaitFor([&] { return flag.load(); });
}

}  // namespace kobtest
