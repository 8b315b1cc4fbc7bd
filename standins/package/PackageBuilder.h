#pragma once
// The package builder: makes the packages the bootstrapper downloads (the
// setup package and the Agent package) with this project's own archive
// writer, signs them with the strong signature of the test key when the
// archive library's signing tool is part of the build, and lays them out
// for the stand-in download service with their manifests.
//
// A package is a Vexpak archive whose entries are the files of one or more
// folders, each under an archive name ("Agent.app\Contents\Info.plist"),
// compressed, with the MD5 of every file in the archive's attributes.
//
// Everything here blocks while files are read and written; no function
// throws.  Failures answer false with a message in *error.

#include <cstdint>
#include <string>
#include <vector>

namespace kobstandin {

struct PackageEntry {
  std::string name;  // inside the archive, "\" between components
  std::string data;
};

// Adds every regular file below `folder` as `prefix` + "\" + its relative
// path (the prefix alone names the folder itself; an empty prefix puts the
// files at the top).  Links are refused.
bool CollectFolder(const std::string& folder, const std::string& prefix, std::vector<PackageEntry>& entries,
                   std::string* error);

// Writes a new archive at `path` (replacing a file there) with the entries,
// in order, compressed unless `compress` is false.
bool WritePackage(const std::string& path, const std::vector<PackageEntry>& entries, std::string* error,
                  bool compress = true);

// Whether SignPackage can sign (the archive library's signing tool is built in).
bool CanSignPackages();
// Appends the strong signature of the test key to the archive at `path`.
bool SignPackage(const std::string& path, std::string* error);

// The Agent package: "Agent.app\..." and "Agent.<version>\Agent.app\..."
// from the Agent bundle folder, so that the installed build is found from
// the versioned folder's name.
bool CollectAgentPackage(const std::string& agentBundle, int32_t version, std::vector<PackageEntry>& entries,
                         std::string* error);

// Lays the package out for the download service under `outDir` as `name`
// (stored parts of md5size-byte records when both sizes are positive, else
// a plain copy) and writes the manifest naming the servers.
struct PublishOptions {
  std::string outDir;
  std::string name;
  int64_t md5size = 0;
  int64_t splitsize = 0;
  std::vector<std::string> servers;
  std::string manifestPath;
};
bool PublishPackage(const std::string& packagePath, const PublishOptions& options, std::string* error);

}  // namespace kobstandin
