/*
 * Resolves a name to a path on disk or to an entry in an archive. Disk candidates come first.
 * After them the search goes to the given archive, to the parent behind a view, or through the
 * open archives in handle order until one gives an answer. One helper tests a single archive and
 * applies the filters, and the public function turns its hit into a counted reference, so the
 * archive outlives the locks held during the search.
 */
#include "archive/FileLookup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/ArchiveTables.h"
#include "archive/NewFormatTables.h"
#include "archive/Errors.h"
#include "archive/GlobalState.h"
#include "core/File.h"
#include "core/Path.h"

namespace Kobrinth::Vexpak {
namespace {

bool IsAllZero(const uint8_t* p) {
  for (int i = 0; i < 16; ++i)
    if (p[i]) return false;
  return true;
}

bool IsFileOnDisk(const std::string& path) {
  return Kobrinth::File::GetPathType(path.c_str()) == Kobrinth::File::kPathFile;
}

void CopyPath(char* buffer, const std::string& path) {
  if (buffer) snprintf(buffer, 1024, "%s", path.c_str());
}

int LookupInArchive(Archive* a, const char* name, const uint8_t* md5, uint32_t flags, int64_t expected, uint32_t* index,
                    char* pathBuffer) {
  // Open flag 0x10 admits closed or suspended archives; the view branch below depends on it.
  if ((a->openCount.load() < 1 || a->suspension > 0) && !(flags & 0x10)) return kLookupNotFound;
  // With neither a data file nor a parent, the archive is a plain directory. subPath and name are
  // joined without a separator, so "data/" and "a\b.txt" give "data/a/b.txt". The MD5 and size
  // filters are not applied here.
  if (!a->file && !a->parent) {
    std::string path = a->subPath + name;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!IsFileOnDisk(path)) return kLookupNotFound;
    CopyPath(pathBuffer, path);
    return kLookupDirectoryArchive;
  }
  uint32_t block = 0;
  FileEntry e;
  if (!FindBlockIndex(a, name, true, &block) || !ReadBlockEntry(a, block, &e)) return kLookupNotFound;
  if (!(e.flags & KFILE_BLOCK_IN_USE)) return kLookupNotFound;
  if (md5 && !IsAllZero(md5) && memcmp(md5, e.md5, 16) != 0) return kLookupNotFound;
  // The size compared is the stored one. The sign is tested first, because -1 cast to unsigned
  // would match no real entry.
  if (expected >= 0 && e.compressedSize != uint64_t(expected)) return kLookupNotFound;
  *index = block;
  // A deletion mark counts as a hit, so it ends the search and hides the name in later archives.
  return (e.flags & KFILE_BLOCK_DELETION_MARK) ? kLookupDeletionMark : kLookupArchive;
}

}  // namespace

int GetFileBlockEntry(HKARCHIVE handle, const char* name, const uint8_t* md5, uint32_t flags, HKARCHIVE* foundArchive,
                      Archive** archiveRef, uint32_t* entryIndex, char* pathBuffer, int64_t expected) {
  if (foundArchive) *foundArchive = 0;
  if (archiveRef) *archiveRef = nullptr;
  if (entryIndex) *entryIndex = UINT32_MAX;
  if (!name) return kLookupNotFound;
  Archive* given = nullptr;
  if (handle) {
    given = GetArchivePtr(handle, true);
    if (!given) {
      Report(0, Core::kSeverityArchive, "%s - Null archive handle", "GetFileBlockEntry");
      return kLookupNotFound;
    }
  }
  std::unique_lock<Core::Mutex> writeLock;
  if (given && (given->flags & 0x10)) writeLock = std::unique_lock<Core::Mutex>(given->mutex);
  auto finish = [&](int kind) {
    // Unlock before the release, since the mutex lives inside the archive being given back.
    if (writeLock.owns_lock()) writeLock.unlock();
    if (given) ReleaseArchive(given);
    return kind;
  };
  if (flags & 0x3) {
    if (flags & 0x2) {
      // The later of the two separators wins: "a\b/c.txt" is looked up as "c.txt".
      const char* last = std::max(strrchr(name, '/'), strrchr(name, '\\'));
      std::string path = DiskPath(last ? last + 1 : name);
      if (IsFileOnDisk(path)) {
        CopyPath(pathBuffer, path);
        return finish(kLookupDisk);
      }
    }
    if (flags & 0x1) {
      std::string path = DiskPath(name);
      if (IsFileOnDisk(path)) {
        CopyPath(pathBuffer, path);
        return finish(kLookupDisk);
      }
    }
  }
  if (flags & 0x8) return finish(kLookupNotFound);

  uint32_t index = UINT32_MAX;
  int kind = kLookupNotFound;
  Archive* found = nullptr;
  if ((flags & 0x1000) || !given) {
    std::vector<HKARCHIVE> handles;
    for (auto& slot : GetGlobalState().slots)
      if (HKARCHIVE h = slot.handle.load()) handles.push_back(h);
    // Ascending handle order fixes which archive wins when several hold the name, whatever slots
    // they occupy.
    std::sort(handles.begin(), handles.end());
    auto it = handles.begin();
    if (flags & 0x1000) {
      it = std::find(handles.begin(), handles.end(), handle);
      // With handles 3, 5 and 9 and 5 given, only 9 is searched. A handle missing from the list
      // leaves nothing to search.
      it = it == handles.end() ? it : it + 1;
    }
    for (; it != handles.end() && kind == kLookupNotFound; ++it) {
      ArchiveLock lock(*it, false);
      Archive* a = lock.Get();
      if (!a || a->parent) continue;  // a view's files are its parent's
      kind = LookupInArchive(a, name, md5, flags, expected, &index, pathBuffer);
      if (kind != kLookupNotFound) {
        found = a;
        // Taken while the archive lock is still held; the lock ends with this loop pass.
        AddArchiveSlotRef(a);
      }
    }
  } else if (given->parent) {
    // A view: its folder inside the parent, which the view keeps alive.
    Archive* parent = GetArchivePtr(given->parent, false);
    // A view with subPath "units\" turns "orc/a.txt" into "units\orc\a.txt" for the parent.
    std::string full = given->subPath + name;
    std::replace(full.begin(), full.end(), '/', '\\');
    // The parent's own handle may be closed already; the view still reaches it.
    if (parent) kind = LookupInArchive(parent, full.c_str(), md5, flags | 0x10, expected, &index, pathBuffer);
    if (kind != kLookupNotFound) {
      found = parent;
      AddArchiveSlotRef(parent);
    }
  } else {
    kind = LookupInArchive(given, name, md5, flags, expected, &index, pathBuffer);
    if (kind != kLookupNotFound) {
      found = given;
      AddArchiveSlotRef(given);
    }
  }
  if (found) {
    if (foundArchive) *foundArchive = (given && given->parent) ? given->handle : found->handle;
    // A deletion mark leaves the index at UINT32_MAX, so callers must check the kind before using
    // it.
    if (kind == kLookupArchive && entryIndex) *entryIndex = index;
    if (archiveRef && kind != kLookupDisk)
      *archiveRef = found;
    else
      ReleaseArchive(found);
  }
  return finish(kind);
}

}  // namespace Kobrinth::Vexpak
