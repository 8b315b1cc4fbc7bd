#pragma once
// The readers of the application bundle's own resources: the product
// settings ("Settings.json"), the string tables ("Strings.bin") and the
// screen layouts ("screen.<name>.json"), all in the main bundle's
// "Contents/Resources" folder; and the question whether a font family is
// installed.  These are the only functions that address resources by name
// and type.  A `ResourceFolder` reads the resources of one folder; the free
// functions read the program's (the main bundle's).  They keep no state
// apart from the bytes of "Strings.bin", kept by the folder object (for the
// program's, the whole process), and may be called from any thread.
//
// Resource names are plain file names: a name holding "/" or a NUL, or the
// names "." and "..", is refused as missing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Bootstrapper {

// The resources of one folder, with the loaders of the free functions below.
class ResourceFolder {
 public:
  // `folder`: where the resources lie; empty: the main bundle's
  // "Contents/Resources" (for a program that lies in no bundle, the
  // "Contents/Resources" folder beside its executable).
  explicit ResourceFolder(std::string folder = std::string());
  ResourceFolder(const ResourceFolder&) = delete;
  ResourceFolder& operator=(const ResourceFolder&) = delete;

  // The folder; "" when there is none.
  std::string Folder() const;
  // The path of resource name.type; "" for a refused name.
  std::string File(const std::string& name, const std::string& type) const;
  bool HasJson(const std::string& name) const;
  bool LoadJson(const std::string& name, std::string& out) const;
  // The bytes of "Strings.bin", read at the first call and kept for the
  // object's life; empty when the resource is missing.  Never null.
  std::shared_ptr<const std::vector<uint8_t>> LoadStrings() const;

 private:
  const std::string folder_;
  mutable std::mutex mutex_;  // guards strings_
  mutable std::shared_ptr<const std::vector<uint8_t>> strings_;
};

// The folder the program's resources are read from: the main bundle's
// "Contents/Resources", unless a test has set a folder of its own.
std::string GetBundleResourceFolder();

// Tests of code that reads the program's resources (through the settings,
// the string tables and the screens): read every resource from `folder`
// instead ("" restores the main bundle).  The program's resources start
// afresh, also when the folder is the same: the cached "Strings.bin" bytes
// are dropped, and the settings record and the string tables are read again
// at their next use.  A test of the readers themselves makes a
// ResourceFolder of its own instead.
void SetBundleResourceFolderForTesting(const std::string& folder);

// Counts the times the program's resources were given anew (0 for the main
// bundle's from the start); the settings and the string tables, which the
// program reads from its resources once, read them again when it changed.
uint64_t ProgramResourcesGeneration();

// The path of resource name.type in the resource folder; "" for a refused name.
std::string GetMainBundleResourceFile(const std::string& name, const std::string& type);

// True when the bundle holds a regular file name.json.
bool BundleHasJsonResource(const std::string& name);

// Reads name.json as UTF-8 text; false (out unchanged) when the bundle
// lacks it or it cannot be read.
bool LoadJsonResource(const std::string& name, std::string& out);

// Reads "Settings.json"; false, with `out` unchanged, when it is missing or
// cannot be read.
bool LoadSettingsResource(std::string& out);

// The bytes of "Strings.bin", read once and kept for the process (until a
// test changes the resource folder); empty when the resource is missing.
// Never null.
std::shared_ptr<const std::vector<uint8_t>> LoadStringsResource();

// True when the system's font list holds exactly this family name (the
// comparison is case-sensitive).
bool IsFontFamilyAvailable(const std::string& family);

// "screen.install", "screen.splash", "screen.bootstrap",
// "screen.interstitial", "screen.options" for those screen names, else
// "screen.error".
std::string GetScreenResourceName(const std::string& screenName);

}  // namespace Bootstrapper
