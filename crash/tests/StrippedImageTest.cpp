// Programs and libraries shipped stripped keep their debug information by
// build id: the symbolizer reads the symbol table from there, so a stripped
// image still names its functions (those only its symbol table knows too),
// in the symbolizer's answers and in a report written by a stripped program.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crash/StackCrawl.h"
#include "crash/tests/CrashProcess.h"
#include "crash/tests/ReportFiles.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace System_StackCrawl;

namespace {

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the ELF file has a section of the type.
bool HasSection(const std::string& path, uint32_t type) {
  const std::string image = Bytes(path);
  if (image.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  memcpy(&header, image.data(), sizeof header);
  if (header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size()) return false;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    memcpy(&section, image.data() + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_type == type && section.sh_size > 0) return true;
  }
  return false;
}

std::string Symbolize(uintptr_t address, uint32_t* offset) {
  char name[512];
  SymbolizeAddress(address, name, sizeof name, offset, nullptr, 0, nullptr);
  return name;
}

constexpr const char* kHidden = "(anonymous namespace)::StrippedHiddenFunction(int)";

}  // namespace

TEST(StrippedImage, AStrippedLibraryIsNamedFromItsDebugFileFoundByBuildId) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  ASSERT_FALSE(HasSection(KOB_STRIPPED_LIBRARY, SHT_SYMTAB));  // shipped stripped
  void* library = dlopen(KOB_STRIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using AddressFunction = void* (*)();
  const auto hidden =
      reinterpret_cast<uintptr_t>(reinterpret_cast<AddressFunction>(dlsym(library, "StrippedLibraryHiddenAddress"))());
  ASSERT_NE(hidden, 0u);

  // Without the debug file only the dynamic symbols are known: the hidden
  // function goes unnamed or is taken for another one.
  SetDebugRoots({});
  EXPECT_EQ(DebugFileFor(KOB_STRIPPED_LIBRARY), "");
  uint32_t offset = 0;
  EXPECT_NE(Symbolize(hidden + 1, &offset), kHidden);
  Cleanup();

  SetDebugRoots({kobtest::MakeTempDir("no-debug-here"), KOB_STRIPPED_DEBUG_ROOT});
  const std::string debug = DebugFileFor(KOB_STRIPPED_LIBRARY);
  EXPECT_EQ(debug.rfind(std::string(KOB_STRIPPED_DEBUG_ROOT) + "/.build-id/", 0), 0u) << debug;
  EXPECT_EQ(debug.size() - debug.rfind(".debug"), 6u) << debug;
  EXPECT_EQ(Symbolize(hidden + 1, &offset), kHidden);
  EXPECT_EQ(offset, 1u);
  Cleanup();

  // A debug file of another build under the same name is not used.
  const std::string foreign = kobtest::MakeTempDir("foreign-debug");
  const std::string relative = debug.substr(strlen(KOB_STRIPPED_DEBUG_ROOT));
  fs::create_directories(fs::path(foreign + relative).parent_path());
  fs::copy_file(KOB_FAULTING_LIBRARY, foreign + relative);
  SetDebugRoots({foreign});
  EXPECT_NE(Symbolize(hidden + 1, &offset), kHidden);
  Cleanup();
  dlclose(library);
}

TEST(StrippedImage, ABundleProgramIsShippedStrippedWithItsDebugInformationBesideTheBuild) {
#ifdef KOB_SETUP_BUNDLE
  std::string program;
  for (const auto& entry : fs::directory_iterator(std::string(KOB_SETUP_BUNDLE) + "/Contents/MacOS"))
    program = entry.path().string();
  ASSERT_FALSE(program.empty());
  EXPECT_FALSE(HasSection(program, SHT_SYMTAB)) << program;
  const std::string debug = DebugFileFor(program);  // the build's debug folder is a default root
  ASSERT_EQ(debug.rfind(std::string(KOB_DEBUG_INFO_DIR) + "/.build-id/", 0), 0u) << debug;
  EXPECT_TRUE(HasSection(debug, SHT_SYMTAB));
#else
  GTEST_SKIP() << "no setup bundle in this build";
#endif
}

TEST(StrippedImage, AReportWrittenByAStrippedProgramNamesItsFunctions) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  ASSERT_FALSE(HasSection(KOB_STRIPPED_HELPER, SHT_SYMTAB));
  const std::string app = kobtest::MakeTempDir("stripped-app");
  fs::create_directories(app + "/bin");
  fs::copy_file(KOB_STRIPPED_HELPER, app + "/bin/crash_helper");
  crashtest::ChildProcess child;
  ASSERT_TRUE(child.Start(app + "/bin/crash_helper", {"core-fatal"}));
  EXPECT_TRUE(crashtest::ExitedWith(child.Finish(), 1)) << child.Output();
  std::string report;
  for (const auto& entry : fs::directory_iterator(app + "/Errors")) report = crashtest::ReadFile(entry.path());
  const std::string frames = crashtest::Section(report, "Inspector.Assertion");
  // A function that only the symbol table names (internal linkage).
  EXPECT_NE(frames.find("Kobrinth::Debug::(anonymous namespace)::CoreSignalHandler(int, siginfo_t*, void*)"),
            std::string::npos)
      << frames;
  EXPECT_NE(frames.find("HelperWriteLow"), std::string::npos) << frames;
}
