// Fuzz target of the extractor: a hostile package is extracted into a root
// that already holds symbolic links pointing outside it, and three rules are
// checked after every run (a broken rule aborts):
//   1. nothing outside the root changes (the folder the links point at keeps
//      every entry, its kind, size and content);
//   2. no link is created or followed: the links in the root afterwards are
//      some of those planted, with their targets unchanged;
//   3. an extraction that completed put every file of the package in place:
//      a regular file (not a link) below the root with the entry's bytes.
//
// Input: the first byte chooses the form of the rest.
//   even: the raw bytes of the package;
//   odd:  lines "name<TAB>content" (content may be empty; "\n" ends a line),
//         written as a package by the archive test toolkit, so that hostile
//         names reach the extractor inside a well-formed archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/SafeName.h"
#include "archive/tests/ArchiveToolkit.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Extractor.h"

namespace {

namespace fs = std::filesystem;

std::string g_work, g_root, g_outside, g_package;

void Check(bool ok, const char* rule, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "extractor rule broken: %s (%s)\n", rule, detail.c_str());
  std::abort();
}

// Every entry below `folder`, without following links: kind, size and
// content (or link target) by relative path.
void Snapshot(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const std::string key = prefix + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[key] = "link:" + fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[key] = "dir";
      Snapshot(path, key + "/", out);
    } else {
      std::ifstream in(path, std::ios::binary);
      out[key] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
}

// The links below `folder` (not below a link), by relative path.
void Links(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> all;
  Snapshot(folder, prefix, all);
  for (const auto& [path, what] : all)
    if (what.rfind("link:", 0) == 0) out[path] = what;
}

// A fresh root and outside folder, with the links planted.
void Prepare() {
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  fs::remove_all(g_outside, ignored);
  fs::create_directories(g_outside + "/dir");
  std::ofstream(g_outside + "/sentinel.txt") << "outside";
  std::ofstream(g_outside + "/dir/deep.txt") << "deep";
  fs::create_directories(g_root + "/Agent.app/Contents");
  std::ofstream(g_root + "/Agent.app/Contents/Info.plist") << "<plist/>";
  ::symlink(g_outside.c_str(), (g_root + "/escape").c_str());
  ::symlink((g_outside + "/sentinel.txt").c_str(), (g_root + "/file-link").c_str());
  ::symlink("../../outside", (g_root + "/Agent.app/inner").c_str());
  ::symlink(g_outside.c_str(), (g_root + "/lure.temp").c_str());
  ::symlink((g_outside + "/dir").c_str(), (g_root + "/Agent.app/Contents/MacOS").c_str());
}

bool WriteNamedPackage(const uint8_t* data, size_t size) {
  kobtest::vexpak::ToolkitArchive archive;
  archive.hashCount = 64;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size() && archive.files.size() < 48) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    kobtest::vexpak::ToolkitFile file;
    file.name = line.substr(0, tab);
    if (file.name.empty()) continue;
    if (tab != std::string::npos) file.data.assign(line.begin() + long(tab) + 1, line.end());
    archive.files.push_back(std::move(file));
  }
  if (archive.files.empty()) return false;
  try {
    kobtest::vexpak::WriteArchive(archive, g_package);
  } catch (...) {
    return false;
  }
  return true;
}

// Rule 3: every file entry of the package is a regular file with its bytes.
void CheckEveryFileInPlace(HKARCHIVE archive) {
  Kobrinth::Vexpak::Enumerator* raw = nullptr;
  if (!KFileOpenArchiveEnumerator(archive, "", 7, &raw) || !raw) return;
  char name[1025] = {};
  for (;;) {
    const int result = KFileEnumeratorNext(raw, name, sizeof name);
    if (result == 0) break;
    if (result != 2) continue;
    std::string relative;
    if (Kobrinth::Vexpak::NormalizeArchiveName(name, std::strlen(name), &relative) != Kobrinth::Vexpak::kSafeNameOk)
      continue;  // a completed extraction never had such a name
    void* bytes = nullptr;
    uint32_t length = 0;
    if (!KFileLoadFile(archive, name, &bytes, &length, 0, 0) || !bytes) continue;
    const std::string expected(static_cast<const char*>(bytes), length);
    KFileUnloadFile(bytes);
    const std::string path = g_root + "/" + relative;
    struct stat st {};
    Check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "a completed extraction put every file in place",
          relative);
    std::ifstream in(path, std::ios::binary);
    Check(std::string(std::istreambuf_iterator<char>(in), {}) == expected, "every file has the entry's bytes",
          relative);
  }
  KFileCloseEnumerator(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    char pattern[] = "/tmp/fuzz-extractor-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    g_work = made;
    g_root = g_work + "/root";
    g_outside = g_work + "/outside";
    g_package = g_work + "/package.vxp";
    Bootstrapper::GetExtractorHooks().sleep = [](uint32_t) {};
    return true;
  }();
  (void)once;
  if (size < 1 || size > (1u << 20)) return 0;

  Prepare();
  std::map<std::string, std::string> outsideBefore, linksBefore;
  Snapshot(g_outside, "", outsideBefore);
  Links(g_root, "", linksBefore);

  bool written;
  if (data[0] & 1) {
    written = WriteNamedPackage(data + 1, size - 1);
  } else {
    std::ofstream out(g_package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    written = bool(out);
  }
  HKARCHIVE archive = 0;
  if (!written || !KFileOpenArchive(g_package.c_str(), 0, 0, &archive) || !archive) return 0;

  bool completed = false;
  {
    Bootstrapper::Extractor extractor(archive, g_root, nullptr);
    try {
      extractor.Extract("");
      completed = !extractor.Stopped();
    } catch (const Bootstrapper::BootstrapperException&) {
    }
  }

  std::map<std::string, std::string> outsideAfter, linksAfter;
  Snapshot(g_outside, "", outsideAfter);
  Check(outsideAfter == outsideBefore, "nothing outside the root changes", g_outside);
  Links(g_root, "", linksAfter);
  for (const auto& [path, target] : linksAfter) {
    auto planted = linksBefore.find(path);
    Check(planted != linksBefore.end() && planted->second == target, "no link is created", path);
  }
  if (completed) CheckEveryFileInPlace(archive);
  KFileCloseArchive(archive);
  return 0;
}
