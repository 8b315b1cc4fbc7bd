/*
 * Builds a package in stages that share one list of in-memory entries. The collecting functions
 * walk folders on disk and append to the list, and the Agent variant then edits some of the
 * collected bytes before anything is written. WritePackage turns the list into an archive file,
 * SignPackage works on that finished file, and PublishPackage reads it back from disk. Signing
 * therefore has to come after writing and before publishing, or the published copy lacks the
 * signature. Each stage stops at its first failure.
 */
#include "standins/package/PackageBuilder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "archive/ArchiveOpen.h"
#include "archive/FileCreate.h"
#include "archive/FileEntry.h"
#include "standins/download/DownloadService.h"

#ifdef KOB_PACKAGE_SIGNING
#include "archive/tools/ArchiveSigning.h"
#endif

namespace kobstandin {

namespace {

// Lets a caller record the message and return false in one expression. A null error pointer just
// drops the message.
bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  // An empty file succeeds with empty data: copying nothing sets the fail state on the string
  // stream, not on the input stream tested here.
  return static_cast<bool>(in) || in.eof();
}

// Goes depth first and appends as it goes, so entries gathered before a failure stay in the list.
bool Walk(const std::string& folder, const std::string& prefix, std::vector<PackageEntry>& entries,
          std::string* error) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(error, "cannot read the folder " + folder);
  // The names are gathered and the folder closed before any recursion, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting makes the entry order, and so the archive's order, the
  // same for the same tree.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = folder + "/" + n;
    // The disk path uses "/" while the archive name uses "\": prefix "Agent.app" and file
    // "Contents" give "Agent.app\Contents". An empty prefix must not leave a leading "\".
    std::string name = prefix.empty() ? n : prefix + "\\" + n;
    struct stat st;
    // lstat reports on the link itself. stat would follow it, and the link test below would never
    // match.
    if (::lstat(path.c_str(), &st) != 0) return Fail(error, "cannot read " + path);
    if (S_ISLNK(st.st_mode)) return Fail(error, "a link cannot go into a package: " + path);
    if (S_ISDIR(st.st_mode)) {
      if (!Walk(path, name, entries, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // Only regular files become entries. An empty folder leaves no trace in the list, and
      // sockets or pipes are passed over without an error.
      PackageEntry entry;
      entry.name = name;
      if (!ReadFile(path, entry.data)) return Fail(error, "cannot read " + path);
      entries.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace

bool CollectFolder(const std::string& folder, const std::string& prefix, std::vector<PackageEntry>& entries,
                   std::string* error) {
  return Walk(folder, prefix, entries, error);
}

bool CollectAgentPackage(const std::string& agentBundle, int32_t version, std::vector<PackageEntry>& entries,
                         std::string* error) {
  if (version <= 0) return Fail(error, "the Agent package needs a version above 0");
  // The caller's list may already hold entries. Only those from this index on are edited below.
  size_t first = entries.size();
  // The bundle is walked twice, so every file is in memory and in the package once under each
  // name.
  if (!CollectFolder(agentBundle, "Agent.app", entries, error)) return false;
  if (!CollectFolder(agentBundle, "Agent." + std::to_string(version) + "\\Agent.app", entries, error)) return false;
  // The installed build is read from the bundle's file version: the package
  // carries the version it is published as.
  for (size_t i = first; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    const std::string plist = "\\Contents\\Info.plist";
    // Tests whether the name ends in the plist path, which both copies of the bundle do. The
    // length is compared first because the subtraction would wrap around for a shorter name.
    if (name.size() < plist.size() || name.compare(name.size() - plist.size(), plist.size(), plist) != 0) continue;
    std::string& data = entries[i].data;
    // A plist that already has the key keeps its own value.
    if (data.find("<key>KobrinthFileVersion</key>") != std::string::npos) continue;
    size_t end = data.rfind("</dict>");
    if (end == std::string::npos) return Fail(error, "the Agent's Info.plist has no dictionary");
    data.insert(end, "\t<key>KobrinthFileVersion</key>\n\t<string>1.0.0." + std::to_string(version) + "</string>\n");
  }
  return true;
}

bool WritePackage(const std::string& path, const std::vector<PackageEntry>& entries, std::string* error,
                  bool compress) {
  ::unlink(path.c_str());
  Kobrinth::Vexpak::KFileArchiveParams params;
  params.sectorSize = 16384;
  HKARCHIVE archive = 0;
  if (!KFileCreateNewArchive(path.c_str(), 0, 0, &archive, &params) || !archive)
    return Fail(error, "cannot create the archive " + path);
  for (const PackageEntry& entry : entries) {
    // Sizes are passed to the archive as 32-bit numbers, so anything above 4294967295 bytes would
    // be cut off by the casts below.
    if (entry.data.size() > UINT32_MAX) {
      KFileDiscardArchive(archive);
      return Fail(error, "file too large for a package: " + entry.name);
    }
    HKFILE file = nullptr;
    if (!KFileCreateFile(archive, entry.name.c_str(), static_cast<uint32_t>(entry.data.size()),
                         compress ? Kobrinth::Vexpak::KFILE_BLOCK_COMPRESSED : 0u, &file) ||
        !file) {
      KFileDiscardArchive(archive);
      return Fail(error, "cannot add " + entry.name);
    }
    // An empty entry needs no write; creating it above was enough to give it a place in the
    // archive.
    bool ok = entry.data.empty() || KFileWriteFile(file, entry.data.data(), static_cast<uint32_t>(entry.data.size()));
    // Closed before the result is looked at, so the file handle is released on both paths and
    // before the archive is discarded.
    KFileCloseFile(file);
    if (!ok) {
      KFileDiscardArchive(archive);
      return Fail(error, "cannot write " + entry.name);
    }
  }
  if (!KFileCloseArchive(archive)) return Fail(error, "cannot save the archive " + path);
  return true;
}

// Settled at compile time by the same macro that selects the body of SignPackage, so the two
// agree.
bool CanSignPackages() {
#ifdef KOB_PACKAGE_SIGNING
  return true;
#else
  return false;
#endif
}

bool SignPackage(const std::string& path, std::string* error) {
#ifdef KOB_PACKAGE_SIGNING
  return Kobrinth::Vexpak::Tools::SignArchiveFile(path.c_str(), Kobrinth::Vexpak::Tools::TestSigningKey(), nullptr,
                                                  error);
#else
  (void)path;
  return Fail(error, "this build has no archive signing (the archive library's signing tool is missing)");
#endif
}

bool PublishPackage(const std::string& packagePath, const PublishOptions& options, std::string* error) {
  // The name becomes part of a path below outDir and is also written into the manifest. The ".."
  // test looks at the whole text, so a name like "a..b" is refused too.
  if (options.outDir.empty() || options.name.empty() || options.name[0] == '/' ||
      options.name.find("..") != std::string::npos || options.name.find('\\') != std::string::npos)
    return Fail(error, "a relative file name without \"..\" and an output folder are needed");
  // Makes each parent folder in turn: "Setup/x/SetupOSX.vxp" makes "Setup", then "Setup/x".
  // Results are ignored because the folders may already exist. outDir itself is not made here.
  for (size_t slash = options.name.find('/'); slash != std::string::npos; slash = options.name.find('/', slash + 1))
    ::mkdir((options.outDir + "/" + options.name.substr(0, slash)).c_str(), 0755);
  std::string data;
  if (!ReadFile(packagePath, data)) return Fail(error, "cannot read " + packagePath);
  // One positive size without the other gives a plain copy and a manifest without a transport.
  bool split = options.md5size > 0 && options.splitsize > 0;
  if (split) {
    if (!WriteStoredParts(data, options.outDir + "/" + options.name, options.md5size, options.splitsize))
      return Fail(error, "cannot write the parts of " + options.name);
  } else {
    std::ofstream copy(options.outDir + "/" + options.name, std::ios::binary | std::ios::trunc);
    copy << data;
    if (!copy) return Fail(error, "cannot write " + options.name);
  }
  if (options.manifestPath.empty()) return true;
  // Written after the package data, so a failure above leaves an earlier manifest untouched.
  std::ofstream m(options.manifestPath, std::ios::binary | std::ios::trunc);
  m << "version=2\r\n";
  for (size_t i = 0; i < options.servers.size(); ++i)
    m << "server=s" << i << "\r\n\tlocation=" << options.servers[i] << "\r\n";
  if (split) m << "transport=t\r\n\tmd5size=" << options.md5size << "\r\n\tsplitsize=" << options.splitsize << "\r\n";
  // The size is that of the whole package, even when it is stored in parts.
  m << "file=" << options.name << "\r\n\tname=" << options.name << "\r\n\tsize=" << data.size() << "\r\n";
  if (split) m << "\ttransportitem=t\r\n";
  if (!m) return Fail(error, "cannot write the manifest " + options.manifestPath);
  return true;
}

}  // namespace kobstandin
