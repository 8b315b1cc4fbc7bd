// The seed corpus of one fuzz target as a normal test: the target's entry
// point, linked with this main instead of libFuzzer, gets the empty input
// and then every file of the folders named on the command line (missing
// folders are skipped), once each, in name order.  A seed that crashes or
// breaks the target's checks fails the test, so a seed named after a fault
// guards it in every build.  Runs inside the tests' private folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/Sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> SeedFiles(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    std::vector<std::filesystem::path> here;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec))
      if (entry.is_regular_file(ec)) here.push_back(entry.path());
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::filesystem::path> files = SeedFiles(argc, argv);
  const std::string root = kobtest::EnterSandbox();
  if (root.empty()) return 2;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  static const uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      fprintf(stderr, "cannot read seed %s\n", file.c_str());
      return 1;
    }
    // Named before it runs: a seed that crashes the target is the last one printed.
    fprintf(stderr, "seed %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fprintf(stderr, "%zu seeds and the empty input ran\n", files.size());
  kobtest::LeaveSandbox(root);
  return 0;
}
