#include "bootstrapper/Extractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveView.h"
#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/SafeName.h"
#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "core/File.h"
#include "core/MD5.h"
#include "core/ParallelFor.h"
#include "core/Path.h"
#include "log/Message.h"
#include "platform/FileControl.h"
#include "platform/FileStatus.h"
#include "platform/FolderEntries.h"
#include "platform/OpenFile.h"

namespace Bootstrapper {

using namespace Kobrinth::Vexpak;  // the enumerator's flags and results

namespace {

const char* const kTempSuffix = ".temp";
const char* const kTrashSuffix = ".trash";
constexpr uint32_t kNameBufferSize = 1025;
constexpr int kCommitRuns = 6;
constexpr uint32_t kCommitPauseMs = 250;

crvn::log::Source& Log() {
  static crvn::log::Source source("Extractor", crvn::log::kDebug);
  return source;
}

ExtractorHooks DefaultHooks() {
  ExtractorHooks hooks;
  hooks.freeSpace = [](const std::string& path) { return Kobrinth::File::GetFreeSpace(path.c_str()); };
  hooks.rename = [](const std::string& from, const std::string& to) {
    return Kobrinth::Platform::RenameEntry(from, to) == 0;
  };
  hooks.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  hooks.syncFolder = [](const std::string& folder) {
    return Kobrinth::Platform::SyncParentFolder((folder + "/.").c_str()) == 0;
  };
  return hooks;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The top-level item of a normalised relative name ends in one of the
// extractor's own suffixes.  Such an item would share its name with the
// temporary copy of another item ("X.temp" beside "X") or be taken for a
// leftover of an earlier run and deleted, so a package may not have one.
bool IsReservedTopLevelName(const std::string& relative) {
  std::string top = relative.substr(0, relative.find('/'));
  return EndsWith(top, kTempSuffix) || EndsWith(top, kTrashSuffix);
}

// Names on the disk: a '\' ending one is part of it, not a separator.
std::string Join(const std::string& folder, const std::string& name) {
  return Kobrinth::Path::JoinPath(folder, name, "/");
}

bool Exists(const std::string& path) {
  Kobrinth::Platform::EntryStatus st;
  return Kobrinth::Platform::LookAtEntry(path, st) == 0;
}

bool IsRealDirectory(const std::string& path) {
  Kobrinth::Platform::EntryStatus st;
  return Kobrinth::Platform::LookAtEntry(path, st) == 0 && st.kind == Kobrinth::Platform::EntryKind::kFolder;
}

// The entries directly inside a folder: (name, is a real folder).
std::vector<std::pair<std::string, bool>> ListEntries(const std::string& folder) {
  std::vector<std::pair<std::string, bool>> out;
  for (const std::string& name : Kobrinth::Platform::ListFolder(folder)) {
    out.emplace_back(name, IsRealDirectory(Join(folder, name)));
  }
  return out;
}

// Removes a file, a link (never what it points at) or a folder with all
// that is below it.
bool DeleteTree(const std::string& path) {
  Kobrinth::Platform::EntryStatus st;
  if (const int err = Kobrinth::Platform::LookAtEntry(path, st); err != 0) return err == ENOENT;
  if (st.kind != Kobrinth::Platform::EntryKind::kFolder) return Kobrinth::Platform::RemoveFile(path) == 0;
  bool ok = true;
  for (const auto& [name, isFolder] : ListEntries(path)) ok = DeleteTree(Join(path, name)) && ok;
  return Kobrinth::Platform::RemoveFolder(path) == 0 && ok;
}

// Creates the folder and its missing parents, owner-writable only.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty()) {
      const int err = Kobrinth::Platform::MakeFolder(partial, 0755);  // 0755 whatever the umask
      if (err != 0 && err != EEXIST) return false;
    }
    pos = next + 1;
  }
  return Kobrinth::Platform::IsFolder(path);
}

std::string FolderPart(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Programs and scripts get the executable bits; every other file is
// readable by all and writable by its owner only.
uint32_t ModeForContent(const uint8_t* data, uint32_t size) {
  if (size >= 4 && std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) == 0)
    return 0755;
  if (size >= 2 && data[0] == '#' && data[1] == '!') return 0755;
  if (size >= 4) {
    uint32_t magic = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    for (uint32_t m : {0xFEEDFACEu, 0xFEEDFACFu, 0xCEFAEDFEu, 0xCFFAEDFEu, 0xCAFEBABEu})
      if (magic == m) return 0755;
  }
  return 0644;
}

// The verify step reads each file through one fixed buffer per thread: no
// file is ever held whole in memory, whatever its size.
constexpr size_t kVerifyBufferSize = 256 * 1024;

// The MD5 and length of a regular file (not followed through a link), read
// to its end; false when it cannot be opened or read.
bool DigestRegularFile(const std::string& path, uint8_t digest[16], uint64_t* size) {
  Kobrinth::Platform::OpenFile file;
  if (file.OpenForReading(path) != 0) return false;
  bool ok = true;
  file.AdviseSequentialReading();
  thread_local std::unique_ptr<char[]> buffer(new char[kVerifyBufferSize]);
  Kobrinth::MD5::Context context;
  Kobrinth::MD5::Init(&context);
  uint64_t total = 0;
  while (ok) {
    const int64_t n = file.Read(buffer.get(), kVerifyBufferSize);
    if (n < 0) ok = false;
    if (n <= 0) break;
    Kobrinth::MD5::Update(&context, buffer.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  file.Close();
  if (!ok) return false;
  Kobrinth::MD5::Final(&context, digest);
  *size = total;
  return true;
}

struct EnumeratorCloser {
  void operator()(Kobrinth::Vexpak::Enumerator* e) const { KFileCloseEnumerator(e); }
};
using EnumeratorPtr = std::unique_ptr<Kobrinth::Vexpak::Enumerator, EnumeratorCloser>;

struct LoadedFile {
  void* data = nullptr;
  ~LoadedFile() { KFileUnloadFile(data); }
};

struct OpenEntry {
  HKFILE file = nullptr;
  ~OpenEntry() {
    if (file) KFileCloseFile(file);
  }
};

// The state of one commit: the renames made so far, undone in reverse
// order when a later one fails, so the working copy is never lost.
struct CommitContext {
  std::vector<std::pair<std::string, std::string>> done;
  // The ".trash" names this commit moved items to: the only ones its last
  // walk deletes.
  std::vector<std::string> movedAside;
  bool failed = false;
  void Undo() {
    for (auto it = done.rbegin(); it != done.rend(); ++it) GetExtractorHooks().rename(it->second, it->first);
    done.clear();
  }
};

// Calls back for every entry directly inside the folder until one answers false.
bool WalkFolder(const std::string& folder, void* context,
                bool (*callback)(const std::string&, const std::string&, void*, bool)) {
  for (const auto& [name, isFolder] : ListEntries(folder))
    if (!callback(folder, name, context, isFolder)) return false;
  return true;
}

}  // namespace

ExtractorHooks& GetExtractorHooks() {
  static ExtractorHooks hooks = DefaultHooks();
  return hooks;
}

void ResetExtractorHooks() { GetExtractorHooks() = DefaultHooks(); }

void CreateParentDirectory(const std::string& path) {
  std::string folder = FolderPart(path);
  if (folder.empty() || MakeFolders(folder)) return;
  CRVN_LOG(Log(), crvn::log::kError) << "Failed to create parent directory. fullPath=" << path
                                     << " directory=" << folder;
  Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kExtractCreateDirectory, folder);
  throw BootstrapperException(Errors::kExtractCreateDirectory, ErrorDetails{{"directory", folder}});
}

Extractor::Extractor(HKARCHIVE archiveHandle, const std::string& rootFolder, ProgressReporter* progress)
    : root(rootFolder), archive(archiveHandle), controller(progress) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
}

Extractor::~Extractor() {
  if (ownsArchive && archive) KFileCloseArchive(archive);
}

bool Extractor::QuitRequested() const { return controller && controller->IsQuitRequested(); }

std::string Extractor::TempName(const std::string& rootFolder, const std::string& entryName) {
  std::string out = rootFolder;
  if (out.empty() || out.back() != '/') out += '/';
  size_t separator = entryName.find_first_of("/\\");
  if (separator == std::string::npos) return out + entryName + kTempSuffix;
  return out + entryName.substr(0, separator) + kTempSuffix + entryName.substr(separator);
}

std::string Extractor::SafeRelativeName(const std::string& entryName) {
  std::string relative;
  auto result = Kobrinth::Vexpak::NormalizeArchiveName(entryName.data(), entryName.size(), &relative);
  std::string joined;
  if (result == Kobrinth::Vexpak::kSafeNameOk)
    result = Kobrinth::Vexpak::MakeSafeArchivePath(root, entryName.data(), entryName.size(), &joined);
  const char* why = Kobrinth::Vexpak::SafeNameResultText(result);
  if (result == Kobrinth::Vexpak::kSafeNameOk) {
    if (!IsReservedTopLevelName(relative)) return relative;
    why = "ends in a temporary suffix of the extractor";
  }
  CRVN_LOG(Log(), crvn::log::kError) << "Refused archive entry name (" << why << "): " << entryName;
  Analytics::ReportErrorString(Analytics::kInvisible, std::string("Unsafe Archive Entry Name: ") + why, entryName);
  throw BootstrapperException(Errors::kExtractListEntries, ErrorDetails());
}

Kobrinth::Vexpak::Enumerator* Extractor::OpenEntries(const std::string& subPath) {
  if (!subPath.empty()) {
    HKARCHIVE view = 0;
    if (!KFileOpenArchiveView(archive, subPath.c_str(), 2, &view)) return nullptr;
    if (ownsArchive && archive) KFileCloseArchive(archive);
    archive = view;
    ownsArchive = true;
  }
  if (!archive) return nullptr;
  Kobrinth::Vexpak::Enumerator* enumerator = nullptr;
  if (!KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES | KFILE_ENUM_DIRECTORIES,
                                  &enumerator))
    return nullptr;
  return enumerator;
}

void Extractor::RestoreLoneLeftovers() {
  // A commit that failed half-way in an earlier run may have left only the
  // moved-aside copy: that is the working copy, so it takes its name back.
  for (const auto& [name, isFolder] : ListEntries(root)) {
    if (!EndsWith(name, kTrashSuffix)) continue;
    std::string original = name.substr(0, name.size() - std::strlen(kTrashSuffix));
    if (original.empty() || Exists(Join(root, original))) continue;
    if (GetExtractorHooks().rename(Join(root, name), Join(root, original))) {
      CRVN_LOG(Log(), crvn::log::kWarning) << "Restored " << original << " from an interrupted update";
    }
  }
}

void Extractor::DeleteLeftovers(const char* suffix) {
  for (const auto& [name, isFolder] : ListEntries(root))
    if (EndsWith(name, suffix) && !DeleteTree(Join(root, name))) return;
}

void Extractor::Extract(const std::string& subPath) {
  stopped = false;
  verificationFailed = false;
  commitRefused = false;
  RestoreLoneLeftovers();
  DeleteLeftovers(kTempSuffix);
  DeleteLeftovers(kTrashSuffix);

  // An extraction that fails (a full disk) leaves none of its temporary
  // copies behind; what it replaced is still untouched.
  struct DropCopiesOnFailure {
    Extractor* self;
    int unwinding = std::uncaught_exceptions();
    ~DropCopiesOnFailure() {
      if (self && std::uncaught_exceptions() > unwinding) self->DeleteLeftovers(kTempSuffix);
    }
  } dropCopies{this};

  EnumeratorPtr enumerator(OpenEntries(subPath));
  if (!enumerator) {
    CRVN_LOG(Log(), crvn::log::kError) << "Failed to open enumerator subpath for " << subPath;
    throw BootstrapperException(Errors::kSetupArchiveUnreadable, ErrorDetails());
  }

  char name[kNameBufferSize];
  std::memset(name, 0, sizeof name);
  for (;;) {
    if (QuitRequested()) {
      stopped = true;
      return;
    }
    int result = KFileEnumeratorNext(enumerator.get(), name, sizeof name);
    if (result == KFILE_ENUM_DONE) break;
    if (result == KFILE_ENUM_FILE) {
      CRVN_LOG(Log(), crvn::log::kDebug) << "Extracting file: " << name;
      ExtractFile(name);
    } else if (result == KFILE_ENUM_DIRECTORY) {
      CRVN_LOG(Log(), crvn::log::kDebug) << "Creating directory: " << name;
      CreateTempFolder(name);
    } else if (result >= 1 && result <= 6) {
      CRVN_LOG(Log(), crvn::log::kError) << "An error occurred while enumerating archive. result=" << result;
      Analytics::ReportErrorString(Analytics::kInvisible, "Enumerate Archive Failure: " + std::to_string(result), "");
      throw BootstrapperException(Errors::kExtractListEntries, ErrorDetails());
    }
  }
  enumerator.reset();
  dropCopies.self = nullptr;

  if (verifyBeforeCommit && !VerifyTemporaryCopies()) {
    CRVN_LOG(Log(), crvn::log::kWarning) << "The extracted copies differ from the archive; nothing is replaced";
    verificationFailed = true;
    DeleteLeftovers(kTempSuffix);
    return;
  }
  if (commitCheck && !commitCheck()) {
    CRVN_LOG(Log(), crvn::log::kWarning) << "The extracted copies are refused; nothing is replaced";
    commitRefused = true;
    DeleteLeftovers(kTempSuffix);
    return;
  }

  for (int run = 0; run < kCommitRuns; ++run) {
    if (QuitRequested()) {
      stopped = true;
      return;
    }
    try {
      Commit();
      if (run > 0) {
        Analytics::ReportErrorString(Analytics::kInvisible, "Retry rename temporary files succeeded after failing", "");
      }
      return;
    } catch (const BootstrapperException&) {
      if (run + 1 == kCommitRuns) throw;
      GetExtractorHooks().sleep(kCommitPauseMs);
    }
  }
}

void Extractor::ExtractFile(const std::string& name) {
  std::string relative = SafeRelativeName(name);
  std::string temp = TempName(root, relative);

  LoadedFile loaded;
  uint32_t size = 0;
  if (!KFileLoadFile(archive, name.c_str(), &loaded.data, &size, 0, 0) || !loaded.data) {
    CRVN_LOG(Log(), crvn::log::kError) << "Tried to extract file from archive, but failed. file=" << name;
    Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kExtractReadEntry, name);
    throw BootstrapperException(Errors::kExtractReadEntry, ErrorDetails());
  }

  CreateParentDirectory(temp);

  const uint64_t freeSpace = GetExtractorHooks().freeSpace(FolderPart(temp));
  if (freeSpace < size) {
    Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kDiskFull, std::to_string(size));
    throw BootstrapperException(Errors::kDiskFull, ErrorDetails{{"space", FormatSpaceNeeded(size - freeSpace)}});
  }

  const auto* bytes = static_cast<const uint8_t*>(loaded.data);
  const uint32_t mode = ModeForContent(bytes, size);
  Kobrinth::Platform::OpenFile file;
  if (file.CreateForWriting(temp, mode) != 0) {
    CRVN_LOG(Log(), crvn::log::kError) << "Failed to create file on disk during extraction: " << temp;
    Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kExtractCreateFile, temp);
    throw BootstrapperException(Errors::kExtractCreateFile, ErrorDetails{{"file", temp}});
  }
  bool ok = file.SetMode(mode) == 0;
  ok = ok && file.WriteAll(bytes, size) == 0;
  ok = file.Close() == 0 && ok;
  if (!ok) {
    Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kExtractWriteFile, temp);
    throw BootstrapperException(Errors::kExtractWriteFile, ErrorDetails{{"file", temp}});
  }
  ++filesExtracted;
}

void Extractor::CreateTempFolder(const std::string& name) {
  std::string relative = SafeRelativeName(name);
  std::string temp = TempName(root, relative);
  if (MakeFolders(temp) || IsRealDirectory(temp)) return;
  CRVN_LOG(Log(), crvn::log::kError) << "Failed to create temporary directory. relativePath=" << name
                                     << " tempPath=" << temp;
  Analytics::ReportErrorCode(Analytics::kInvisible, Errors::kExtractCreateDirectory, temp);
  throw BootstrapperException(Errors::kExtractCreateDirectory, ErrorDetails{{"directory", temp}});
}

bool Extractor::MoveAsideCallback(const std::string& folder, const std::string& name, void* context, bool) {
  auto* commit = static_cast<CommitContext*>(context);
  if (EndsWith(name, kTempSuffix) || !Exists(Join(folder, name + kTempSuffix))) return true;
  std::string from = Join(folder, name), to = Join(folder, name + kTrashSuffix);
  if (!GetExtractorHooks().rename(from, to)) {
    commit->failed = true;
    return false;
  }
  commit->done.emplace_back(from, to);
  commit->movedAside.push_back(name + kTrashSuffix);
  return true;
}

bool Extractor::RenameIntoPlaceCallback(const std::string& folder, const std::string& name, void* context, bool) {
  auto* commit = static_cast<CommitContext*>(context);
  if (!EndsWith(name, kTempSuffix)) return true;
  std::string from = Join(folder, name);
  std::string to = Join(folder, name.substr(0, name.size() - std::strlen(kTempSuffix)));
  if (!GetExtractorHooks().rename(from, to)) {
    commit->failed = true;
    return false;
  }
  commit->done.emplace_back(from, to);
  return true;
}

bool Extractor::DeleteBySuffixCallback(const std::string& folder, const std::string& name, void* context, bool) {
  if (!EndsWith(name, kTrashSuffix)) return true;
  // Within a commit only what that commit moved aside goes.
  if (auto* commit = static_cast<CommitContext*>(context)) {
    const auto& own = commit->movedAside;
    if (std::find(own.begin(), own.end(), name) == own.end()) return true;
  }
  return DeleteTree(Join(folder, name));
}

void Extractor::Commit() {
  CommitContext commit;
  WalkFolder(root, &commit, &Extractor::MoveAsideCallback);
  if (commit.failed) {
    commit.Undo();
    Analytics::ReportErrorString(Analytics::kInvisible, "Rename Conflicting Files Failure", root);
    throw BootstrapperException(Errors::kRenameTemporaryFile, ErrorDetails());
  }
  WalkFolder(root, &commit, &Extractor::RenameIntoPlaceCallback);
  if (commit.failed) {
    commit.Undo();
    GetExtractorHooks().syncFolder(root);
    Analytics::ReportErrorString(Analytics::kInvisible, "Rename Temp Files Failure", root);
    throw BootstrapperException(Errors::kRenameTemporaryFile, ErrorDetails());
  }
  // The new names reach the disk before the old copies are deleted: a power
  // cut in between leaves either the old or the new item under each name.
  if (!GetExtractorHooks().syncFolder(root)) {
    CRVN_LOG(Log(), crvn::log::kWarning) << "Could not flush the folder " << root;
  }
  WalkFolder(root, &commit, &Extractor::DeleteBySuffixCallback);
  GetExtractorHooks().syncFolder(root);
}

bool Extractor::VerifyTemporaryCopies() { return VerifyEntries("", true); }

bool Extractor::CheckFileAt(const std::string& diskPath, const std::string& name) {
  // The archive's record first, then the file read once: its length is
  // compared before its digest.
  OpenEntry entry;
  if (KFileOpenFile(archive, name.c_str(), 0, &entry.file) == KFILE_OPEN_FAILED || !entry.file) return false;
  uint8_t recorded[16];
  if (!KFileGetFileMD5(entry.file, recorded)) return false;
  const uint64_t recordedSize = KFileGetFileSizeEx(entry.file);
  uint8_t digest[16];
  uint64_t size = 0;
  if (!DigestRegularFile(diskPath, digest, &size)) return false;
  if (size != recordedSize) return false;
  return std::memcmp(recorded, digest, 16) == 0;
}

bool Extractor::Verify(const std::string& subPath) { return VerifyEntries(subPath, false); }

bool Extractor::VerifyEntries(const std::string& subPath, bool temporaryCopies) {
  // The archive's entries are listed first; the files are then read and
  // digested side by side on the processors (one file's digest is one serial
  // stream, but a package has many files), and the results are judged in the
  // archive's order, so the first entry that fails is the one reported.
  struct Entry {
    std::string name;
    std::string relative;
    bool safe = false;
    bool isFile = false;
    bool passed = false;
  };
  EnumeratorPtr enumerator(OpenEntries(subPath));
  if (!enumerator) return false;
  std::vector<Entry> entries;
  int32_t enumerationError = 0;
  char name[kNameBufferSize];
  std::memset(name, 0, sizeof name);
  for (;;) {
    const int result = KFileEnumeratorNext(enumerator.get(), name, sizeof name);
    if (result == KFILE_ENUM_DONE) break;
    if (result == KFILE_ENUM_FILE || result == KFILE_ENUM_DIRECTORY) {
      Entry entry;
      entry.name = name;
      entry.isFile = result == KFILE_ENUM_FILE;
      entry.safe = Kobrinth::Vexpak::NormalizeArchiveName(name, std::strlen(name), &entry.relative) ==
                   Kobrinth::Vexpak::kSafeNameOk;
      entries.push_back(std::move(entry));
    } else if (result >= 1 && result <= 6) {
      enumerationError = result;
      break;
    }
  }
  enumerator.reset();

  const auto diskPath = [&](const Entry& entry) {
    return temporaryCopies ? TempName(root, entry.relative) : Join(root, entry.relative);
  };
  std::vector<size_t> files;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].isFile && entries[i].safe) files.push_back(i);
  std::atomic<bool> failed{false};
  Kobrinth::Jobs::ParallelFor(files.size(), [&](size_t k) {
    // A failure (or, for the installed files, a quit) ends the check: the
    // files not yet read are passed over.
    if (failed.load(std::memory_order_relaxed) || (!temporaryCopies && QuitRequested())) return;
    Entry& entry = entries[files[k]];
    entry.passed = CheckFileAt(diskPath(entry), entry.name);
    if (!entry.passed) failed.store(true, std::memory_order_relaxed);
  });
  if (!temporaryCopies && QuitRequested()) return true;

  for (const Entry& entry : entries) {
    const bool ok = entry.safe && (entry.isFile ? entry.passed : IsRealDirectory(diskPath(entry)));
    if (!ok) {
      Analytics::ReportErrorString(Analytics::kInvisible, entry.isFile ? "Verify File failure" : "No Directory Found",
                                   entry.name);
      return false;
    }
  }
  if (enumerationError != 0) {
    CRVN_LOG(Log(), crvn::log::kError) << "Error while enumerating archive: " << enumerationError;
    return false;
  }
  return true;
}

}  // namespace Bootstrapper
