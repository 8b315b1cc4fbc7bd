#include "bootstrapper/BundleResources.h"

#include <cstdint>
#include <mutex>

#include "platform/Bundle.h"
#include "platform/FileStatus.h"
#include "platform/FontList.h"
#include "platform/WholeFile.h"

namespace Bootstrapper {

namespace {

// Resource files are small; anything larger is not one of ours.
constexpr uint64_t kMaxResourceSize = 64 * 1024 * 1024;

std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& FolderOverride() {
  static std::string folder;
  return folder;
}
std::shared_ptr<const std::vector<uint8_t>>& CachedStrings() {
  static std::shared_ptr<const std::vector<uint8_t>> bytes;
  return bytes;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string GetBundleResourceFolder() {
  {
    std::lock_guard<std::mutex> lock(FolderMutex());
    if (!FolderOverride().empty()) return FolderOverride();
  }
  std::string bundle = Kobrinth::Platform::MainBundlePath();
  if (bundle.empty()) return "";
  return bundle + "/Contents/Resources";
}

void SetBundleResourceFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  FolderOverride() = folder;
  CachedStrings().reset();
}

std::string GetMainBundleResourceFile(const std::string& name, const std::string& type) {
  if (!IsPlainName(name) || (!type.empty() && !IsPlainName(type))) return "";
  std::string folder = GetBundleResourceFolder();
  if (folder.empty()) return "";
  return folder + "/" + name + (type.empty() ? "" : "." + type);
}

bool BundleHasJsonResource(const std::string& name) {
  std::string path = GetMainBundleResourceFile(name, "json");
  if (path.empty()) return false;
  return Kobrinth::Platform::IsRegularFile(path);
}

bool LoadJsonResource(const std::string& name, std::string& out) {
  std::string path = GetMainBundleResourceFile(name, "json");
  return !path.empty() && Kobrinth::Platform::ReadWholeFile(path, kMaxResourceSize, Kobrinth::Platform::Links::kRefuse,
                                                            out) == Kobrinth::Platform::WholeFile::kRead;
}

bool LoadSettingsResource(std::string& out) { return LoadJsonResource("Settings", out); }

std::shared_ptr<const std::vector<uint8_t>> LoadStringsResource() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  if (CachedStrings()) return CachedStrings();
  std::string folder = FolderOverride();
  if (folder.empty()) {
    std::string bundle = Kobrinth::Platform::MainBundlePath();
    if (!bundle.empty()) folder = bundle + "/Contents/Resources";
  }
  std::string bytes;
  if (folder.empty() || Kobrinth::Platform::ReadWholeFile(folder + "/Strings.bin", kMaxResourceSize,
                                                          Kobrinth::Platform::Links::kRefuse,
                                                          bytes) != Kobrinth::Platform::WholeFile::kRead)
    bytes.clear();
  CachedStrings() = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  return CachedStrings();
}

bool IsFontFamilyAvailable(const std::string& family) {
  return Kobrinth::Platform::IsFontFamilyInstalled(family);
}

std::string GetScreenResourceName(const std::string& screenName) {
  // FNV-1a over the name's bytes.
  uint32_t hash = 2166136261u;
  for (unsigned char c : screenName) {
    hash ^= c;
    hash *= 16777619u;
  }
  auto fnv = [](const char* text) {
    uint32_t h = 2166136261u;
    for (; *text; ++text) {
      h ^= static_cast<unsigned char>(*text);
      h *= 16777619u;
    }
    return h;
  };
  for (const char* name : {"install", "splash", "bootstrap", "interstitial", "options"}) {
    if (hash == fnv(name)) return std::string("screen.") + name;
  }
  return "screen.error";
}

}  // namespace Bootstrapper
