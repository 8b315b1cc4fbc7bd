/*
 * Turns resource names into paths inside one folder and reads the files whole; the free functions
 * forward to one program-wide ResourceFolder. Each of those calls takes its own shared_ptr to that
 * object under a mutex, so swapping the folder never frees it during a read that has already
 * begun. A resource that cannot be found or read shows as an empty path, false or empty bytes.
 */
#include "bootstrapper/BundleResources.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/Bundle.h"
#include "platform/FileStatus.h"
#include "platform/FontList.h"
#include "platform/WholeFile.h"

namespace Bootstrapper {

namespace {

// Resource files are small; anything larger is not one of ours.
constexpr uint64_t kMaxResourceSize = 64 * 1024 * 1024;

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // A std::string can carry a NUL in its middle, where a C path call would cut the name short; a
    // slash would lead into another folder.
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// The program's resources; replaced whole when a test gives a folder, so a
// reader holding the earlier one keeps reading it consistently.
std::mutex& ProgramMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const ResourceFolder>& ProgramSlot() {
  // Allocated once and never deleted, so no static destructor releases the folder object while the
  // process exits.
  static std::shared_ptr<const ResourceFolder>* slot =
      new std::shared_ptr<const ResourceFolder>(std::make_shared<const ResourceFolder>());
  return *slot;
}
std::shared_ptr<const ResourceFolder> Program() {
  std::lock_guard<std::mutex> lock(ProgramMutex());
  return ProgramSlot();
}
std::atomic<uint64_t> g_programGeneration{0};

}  // namespace

ResourceFolder::ResourceFolder(std::string folder) : folder_(std::move(folder)) {}

std::string ResourceFolder::Folder() const {
  if (!folder_.empty()) return folder_;
  std::string bundle = Kobrinth::Platform::MainBundlePath();
  if (bundle.empty()) return "";
  return bundle + "/Contents/Resources";
}

std::string ResourceFolder::File(const std::string& name, const std::string& type) const {
  // An empty type is allowed and adds no dot: "Settings" with "json" ends in "/Settings.json",
  // with "" in "/Settings".
  if (!IsPlainName(name) || (!type.empty() && !IsPlainName(type))) return "";
  std::string folder = Folder();
  if (folder.empty()) return "";
  return folder + "/" + name + (type.empty() ? "" : "." + type);
}

bool ResourceFolder::HasJson(const std::string& name) const {
  std::string path = File(name, "json");
  if (path.empty()) return false;
  return Kobrinth::Platform::IsRegularFile(path);
}

bool ResourceFolder::LoadJson(const std::string& name, std::string& out) const {
  std::string path = File(name, "json");
  return !path.empty() && Kobrinth::Platform::ReadWholeFile(path, kMaxResourceSize, Kobrinth::Platform::Links::kRefuse,
                                                            out) == Kobrinth::Platform::WholeFile::kRead;
}

std::shared_ptr<const std::vector<uint8_t>> ResourceFolder::LoadStrings() const {
  // The lock is held through the file read, so threads that arrive together at the first call wait
  // for one read and share its bytes.
  std::lock_guard<std::mutex> lock(mutex_);
  if (strings_) return strings_;
  std::string folder = Folder();
  std::string bytes;
  if (folder.empty() ||
      Kobrinth::Platform::ReadWholeFile(folder + "/Strings.bin", kMaxResourceSize, Kobrinth::Platform::Links::kRefuse,
                                        bytes) != Kobrinth::Platform::WholeFile::kRead)
    bytes.clear();
  // A failed read is kept as well: the pointer to an empty vector is not null, so the test above
  // succeeds next time and a file that appears later is not picked up by this object.
  strings_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  return strings_;
}

std::string GetBundleResourceFolder() { return Program()->Folder(); }

void SetBundleResourceFolderForTesting(const std::string& folder) {
  auto fresh = std::make_shared<const ResourceFolder>(folder);
  std::lock_guard<std::mutex> lock(ProgramMutex());
  ProgramSlot() = std::move(fresh);
  // Raised after the slot is replaced. The release here pairs with the acquire in
  // ProgramResourcesGeneration, so whoever sees the new count also gets the new folder from
  // Program().
  g_programGeneration.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ProgramResourcesGeneration() { return g_programGeneration.load(std::memory_order_acquire); }

std::string GetMainBundleResourceFile(const std::string& name, const std::string& type) {
  return Program()->File(name, type);
}

bool BundleHasJsonResource(const std::string& name) { return Program()->HasJson(name); }

bool LoadJsonResource(const std::string& name, std::string& out) { return Program()->LoadJson(name, out); }

bool LoadSettingsResource(std::string& out) { return LoadJsonResource("Settings", out); }

std::shared_ptr<const std::vector<uint8_t>> LoadStringsResource() { return Program()->LoadStrings(); }

bool IsFontFamilyAvailable(const std::string& family) { return Kobrinth::Platform::IsFontFamilyInstalled(family); }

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
      // The cast keeps this hash in step with the loop above, which reads unsigned bytes; a signed
      // char of 0x80 or more would be sign-extended before the XOR.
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
