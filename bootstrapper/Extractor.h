#pragma once
// The extractor: unpacks an opened archive into a folder so that the folder
// changes all at once.  Every top-level item is written beside its final
// place under a ".temp" name; the commit then moves replaced items aside to
// ".trash" names, renames the new items into place and deletes the old ones.
// A failed commit puts the moved-aside items back; the commit deletes only
// the ".trash" items it made itself, and flushes the root folder once the new
// names are in place.  A package whose top-level item ends in ".temp" or
// ".trash" is refused (error 54): those names are the extractor's own.  It also checks an
// extracted folder against the archive (per-file MD5 attributes).
//
// Runs on the worker thread; the only shared state read is the controller's
// quit flag, through its progress link.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "bootstrapper/ProgressReporter.h"

using HKARCHIVE = uint64_t;
namespace Kobrinth::Vexpak {
class Enumerator;
}

namespace Bootstrapper {

// The seams of the extractor that tests replace: free space of the volume
// holding a path, rename, the pause between commit runs, and the flush of
// the root folder after the commit's renames.
struct ExtractorHooks {
  std::function<uint64_t(const std::string& path)> freeSpace;
  std::function<bool(const std::string& from, const std::string& to)> rename;
  std::function<void(uint32_t milliseconds)> sleep;
  std::function<bool(const std::string& folder)> syncFolder;
};

// The hooks in use (the real ones unless a test set others).
ExtractorHooks& GetExtractorHooks();
void ResetExtractorHooks();

// Creates the folder part of `path` with its missing parents; raises error
// 50 (detail "directory") when that fails and no folder exists there.
void CreateParentDirectory(const std::string& path);

class Extractor {
 public:
  Extractor(HKARCHIVE archive, const std::string& root, ProgressReporter* controller);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Extracts the archive (or its folder `subPath`) into root and commits it.
  // Raises errors 12, 50 to 55 and 73 (54 also for a top-level name ending
  // in ".temp" or ".trash").  A quit request ends it without an
  // error and without a commit.
  void Extract(const std::string& subPath);

  // Checks every entry against root: files by size and the archive's MD5
  // attribute, folders by existence.  A quit request answers true.
  bool Verify(const std::string& subPath);

  uint32_t FilesExtracted() const { return filesExtracted; }
  // Whether the last Extract stopped for a quit request.
  bool Stopped() const { return stopped; }

  // With this set, Extract checks the new copies under their temporary
  // names before the commit; when one differs from the archive nothing is
  // committed (the items in place stay as they were) and
  // VerificationFailed answers true.
  void SetVerifyBeforeCommit(bool verify) { verifyBeforeCommit = verify; }
  bool VerificationFailed() const { return verificationFailed; }

  // With this set, Extract asks it once the new copies are in place under
  // their temporary names (TempName) and checked; when it answers false
  // nothing is committed (the items in place stay as they were) and
  // CommitRefused answers true.
  void SetCommitCheck(std::function<bool()> check) { commitCheck = std::move(check); }
  bool CommitRefused() const { return commitRefused; }

  // Directory-walk callbacks of the commit, for every entry directly in a
  // folder: move aside, rename into place, delete by suffix.
  static bool MoveAsideCallback(const std::string& folder, const std::string& name, void* context, bool isFolder);
  static bool RenameIntoPlaceCallback(const std::string& folder, const std::string& name, void* context, bool isFolder);
  static bool DeleteBySuffixCallback(const std::string& folder, const std::string& name, void* context, bool isFolder);

  static std::string TempName(const std::string& root, const std::string& entryName);

 private:
  Kobrinth::Vexpak::Enumerator* OpenEntries(const std::string& subPath);
  // The entry's disk path below root (its temporary form when `temp`);
  // raises 54 for a name that could leave root.
  std::string SafeRelativeName(const std::string& entryName);
  void ExtractFile(const std::string& name);
  void CreateTempFolder(const std::string& name);
  void Commit();
  // The file at `diskPath` has the size and the MD5 the archive records for entry `name`.
  bool CheckFileAt(const std::string& diskPath, const std::string& name);
  // Every entry's temporary copy matches the archive.
  bool VerifyTemporaryCopies();
  // Checks every entry below subPath: the extracted files (or their temporary
  // copies) against the archive's records, the folders as real folders.
  bool VerifyEntries(const std::string& subPath, bool temporaryCopies);
  void RestoreLoneLeftovers();
  void DeleteLeftovers(const char* suffix);
  bool QuitRequested() const;

  std::string root;
  HKARCHIVE archive = 0;
  ProgressReporter* controller = nullptr;
  uint32_t filesExtracted = 0;
  bool ownsArchive = false;
  bool stopped = false;
  bool verifyBeforeCommit = false;
  bool verificationFailed = false;
  std::function<bool()> commitCheck;
  bool commitRefused = false;
};

}  // namespace Bootstrapper
