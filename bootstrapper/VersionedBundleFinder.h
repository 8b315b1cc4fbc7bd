#pragma once
// Finds the highest installed build among side-by-side versioned folders.
//
// Beside the path where a bundle "Agent.app" would lie, each build sits in a
// folder named after the bundle, an optional kind word and the build number
// ("Agent.120", "Agent.beta.130", "Agent.ptr.125"), holding its own copy of
// the bundle ("Agent.120/Agent.app"). Find scans the folder that would hold
// the bundle and keeps the highest build of the accepted kinds; when no
// folder of those kinds holds a bundle, it accepts every kind and scans once
// more. Among equal builds the first one listed wins.
//
// Find blocks while it lists one folder (twice at most). Nothing throws.

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

enum VersionKind : uint32_t {
  kVersionKindRetail = 1,  // base name + "."
  kVersionKindBeta = 2,    // base name + ".beta."
  kVersionKindPtr = 4,     // base name + ".ptr."
};

class VersionedBundleFinder {
 public:
  struct Result {
    int32_t version = -1;  // -1 until a bundle is found
    std::string path;      // full path of the chosen bundle
  };

  // `kindMask`: which kinds are accepted; 0 counts as retail only.
  static std::unique_ptr<VersionedBundleFinder> Create(uint32_t kindMask);
  explicit VersionedBundleFinder(uint32_t kindMask);

  // Scans the folder of `bundlePath` (nothing happens for null).
  void Find(const char* bundlePath);
  void Find(const std::string& bundlePath) { Find(bundlePath.c_str()); }

  int32_t GetVersion() const { return result_->version; }
  const std::string& GetPath() const { return result_->path; }
  bool Found() const { return result_->version >= 0; }
  uint32_t GetKindMask() const { return kindMask_ == 0 ? 1u : kindMask_; }
  // The bundle's base name of the last Find ("Agent" for ".../Agent.app").
  const std::string& GetName() const { return name_; }

  // The kind of a folder name for the base name (beta, then ptr, then
  // retail, compared ignoring case), or 0 when the name does not begin
  // with the base name and a dot.
  static uint32_t MatchKind(const std::string& baseName, const std::string& folderName);
  // The build number in a versioned folder name: the whole name must be
  // the base name (taken literally, ignoring case), ".", an optional word
  // and ".", then digits (none gives 0). -1 when the name does not match.
  static int32_t ParseVersion(const std::string& baseName, const std::string& folderName);

 private:
  friend struct VersionedBundleWalk;
  void Consider(const char* directory, const char* name, bool isDirectory);

  std::string name_;
  uint32_t kindMask_;
  std::unique_ptr<Result> result_;
};

}  // namespace Bootstrapper
