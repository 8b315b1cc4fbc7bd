/*
 * Walks the names below a directory and hands them out one per call, either from a directory tree
 * on disk or from the names an archive knows. KFileOpenArchiveEnumerator resolves the handle and
 * filter, picks the enumerator class and calls SetFilter before Reset, because Reset starts from
 * the filter. Next then drains queues (disk) or moves a cursor over Names() (archive), cutting the
 * filter off the names it returns. The archive enumerators read the shared name list under the
 * archive's mutex.
 */
#include "archive/Enumerator.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/Errors.h"
#include "archive/FileLookup.h"
#include "archive/GlobalState.h"
#include "archive/Listfile.h"
#include "core/File.h"
#include "core/Path.h"

namespace Kobrinth::Vexpak {
namespace {

// Bounded copy (at most size - 1 characters and a terminator), '/' made '\'.
void CopyOut(char* buffer, uint32_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  size_t n = std::min<size_t>(text.size(), size - 1);
  for (size_t i = 0; i < n; ++i) buffer[i] = text[i] == '/' ? '\\' : text[i];
  buffer[n] = 0;
}

}  // namespace

// Takes over one archive reference from the caller; the destructor gives it back, so the caller
// must not release it as well.
Enumerator::Enumerator(Archive* archive, uint32_t flags) : archive_(archive), flags_(flags) {}

Enumerator::~Enumerator() {
  if (archive_) ReleaseArchive(archive_);
}

bool Enumerator::AddName(const char*) { return false; }

void Enumerator::SetFilter(const char* filter) {
  filter_.clear();
  if (!filter) return;
  for (size_t i = 0; filter[i] && i < 1023; ++i) filter_ += filter[i] == '/' ? '\\' : filter[i];
  if (filter_.empty()) return;
  if (filter_.back() != '\\') filter_ += '\\';
}

// ------------------------------------------------------------------ on disk

bool OnDiskEnumerator::Collect(const Kobrinth::File::DirectoryEntry* entry) {
  // Runs once per entry while List is active. The entry's name is appended straight to listing_,
  // so the listed directory must already end in a separator.
  auto* self = static_cast<OnDiskEnumerator*>(entry->context);
  std::string path = self->listing_ + entry->name;
  if (entry->isDirectory) {
    self->directories_.push_back(path);
    self->addedDirectories_ = true;
  } else {
    self->files_.push_back(path);
  }
  return true;
}

bool OnDiskEnumerator::List(const std::string& directory) {
  listing_ = directory;
  return Kobrinth::File::ProcessDirFast(directory.c_str(), this, Collect, 0);
}

bool OnDiskEnumerator::Reset() {
  files_.clear();
  directories_.clear();
  if (Kobrinth::File::GetPathType(filter_.c_str()) != Kobrinth::File::kPathDirectory) return false;
  return List(filter_);
}

int OnDiskEnumerator::Next(char* buffer, uint32_t size) {
  const size_t cut = filter_.size();
  // The name below the filter, or the end of the walk when it does not fit.
  const auto hand = [&](const std::string& name, int kind) {
    // The min keeps substr from throwing when a name is shorter than the filter.
    std::string part = name.substr(std::min(cut, name.size()));
    // The size counts the terminator: a 10-character name needs a buffer of 11. Clearing both
    // queues makes the next call return KFILE_ENUM_DONE.
    if (part.size() >= size) {
      files_.clear();
      directories_.clear();
      return static_cast<int>(KFILE_ENUM_BUFFER_TOO_SMALL);
    }
    CopyOut(buffer, size, part);
    return kind;
  };
  for (;;) {
    // Waiting files go out before another directory is opened, so a directory's files come before
    // its subdirectories are entered.
    while (!files_.empty()) {
      std::string front = files_.front();
      files_.pop_front();
      if (!(flags_ & KFILE_ENUM_FILES)) continue;
      return hand(front, KFILE_ENUM_FILE);
    }
    if (directories_.empty()) return KFILE_ENUM_DONE;
    std::string front = directories_.front();
    directories_.pop_front();
    addedDirectories_ = false;
    // The children are queued before the directory itself is returned, so its name still reaches
    // the caller ahead of its contents. A directory that fails to list adds no names and does not
    // stop the walk.
    if (flags_ & KFILE_ENUM_RECURSIVE) List(front + "/");
    if (addedDirectories_) std::sort(directories_.begin(), directories_.end());
    if (flags_ & KFILE_ENUM_DIRECTORIES) return hand(front, KFILE_ENUM_DIRECTORY);
  }
}

// ------------------------------------------------------------------ archives

VXPEnumerator::~VXPEnumerator() {
  // This runs before the base destructor, so the archive reference is still held here. The guard's
  // scope ends before that reference goes, so the mutex is unlocked while the archive still
  // exists.
  if (archive_ && listfileTaken_) {
    std::lock_guard<Core::Mutex> guard(archive_->mutex);
    ReleaseListfile(archive_);
  }
}

const std::vector<std::pair<const char*, uint32_t>>& VXPEnumerator::Names() const { return archive_->knownNames.names; }

bool VXPEnumerator::TakeListfile() {
  if (listfileTaken_) return true;
  if (AcquireListfile(archive_)) {
    listfileTaken_ = true;
  } else {
    // A failed acquire is followed by a release at once, since the destructor releases only when
    // listfileTaken_ is set.
    ReleaseListfile(archive_);
  }
  return listfileTaken_;
}

void VXPEnumerator::StartReported() {
  reported_.clear();
  // The start directory counts as already reported, which gives the parent search in Next a place
  // to stop. Filter "a\b\" stores "a\b"; an empty filter stores the empty string.
  reported_.insert(filter_.empty() ? std::string() : filter_.substr(0, filter_.size() - 1));
}

bool VXPEnumerator::Reset() {
  if (!archive_) return false;
  std::lock_guard<Core::Mutex> guard(archive_->mutex);
  cursor_ = 0;
  StartReported();
  return TakeListfile();
}

bool VXPEnumeratorBlockOrder::Reset() {
  if (!archive_) return false;
  std::lock_guard<Core::Mutex> guard(archive_->mutex);
  cursor_ = 0;
  StartReported();
  // The listfile has to be taken before the copy below, so that the names it brings are in the
  // list being copied.
  if (!TakeListfile()) return false;
  byBlock_.clear();
  // Copies pointers, not text, so the name strings must outlive the walk. The copy ignores the
  // filter, which lets AddName restart the walk elsewhere without rebuilding it.
  for (const auto& pair : archive_->knownNames.names)
    if (pair.second != kHashEntryEmpty) byBlock_.push_back(pair);
  std::stable_sort(byBlock_.begin(), byBlock_.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  return true;
}

bool VXPEnumerator::AddName(const char* name) {
  if (!archive_ || !name) return false;
  std::lock_guard<Core::Mutex> guard(archive_->mutex);
  // Restarts the walk at another directory; the archive's known names are not changed. The last
  // character is dropped because a trailing separator is expected: "units\" becomes "units", the
  // same form StartReported stores.
  reported_.clear();
  cursor_ = 0;
  std::string n(name);
  if (!n.empty()) n.pop_back();
  reported_.insert(n);
  return true;
}

int VXPEnumerator::Next(char* buffer, uint32_t size) {
  if (!archive_) return listfileTaken_ ? KFILE_ENUM_DONE : KFILE_ENUM_DONE_NO_LISTFILE;
  // The known names are shared with every user of the archive: read them
  // under its mutex.
  std::lock_guard<Core::Mutex> guard(archive_->mutex);
  const auto& names = Names();
  const size_t cut = filter_.size();
  for (;;) {
    if (cursor_ >= names.size()) return listfileTaken_ ? KFILE_ENUM_DONE : KFILE_ENUM_DONE_NO_LISTFILE;
    const char* name = names[cursor_].first;
    if (!name || names[cursor_].second == kHashEntryEmpty || strncasecmp(name, filter_.c_str(), cut) != 0 ||
        strlen(name) < cut) {
      ++cursor_;
      continue;
    }
    const std::string full(name);
    const std::string rest = full.substr(cut);
    if (flags_ & KFILE_ENUM_DIRECTORIES) {
      // Finds the topmost directory of this name not yet reported, climbing from its parent until
      // a reported one is met. With "a" reported, "a\b\c\d.txt" tries "a\b\c", then "a\b", then
      // stops at "a" and reports "a\b". The cursor stays put, so the next recursive call reports
      // "a\b\c" from the same name, and the one after that can reach the file.
      std::string report, tried;
      bool haveTried = false, found = false;
      size_t end = full.size();
      for (;;) {
        // The test for zero keeps end - 1 from wrapping when the last separator found was the
        // name's first character.
        size_t slash = end == 0 ? std::string::npos : full.rfind('\\', end - 1);
        std::string candidate = slash == std::string::npos ? std::string() : full.substr(0, slash);
        if (reported_.count(candidate)) {
          found = haveTried;
          report = tried;
          break;
        }
        tried = candidate;
        haveTried = true;
        if (slash == std::string::npos) break;
        end = slash;
      }
      if (found) {
        std::string part = report.size() > cut ? report.substr(cut) : std::string();
        if (part.size() >= size) {
          cursor_ = names.size();
          return KFILE_ENUM_BUFFER_TOO_SMALL;
        }
        if (!(flags_ & KFILE_ENUM_RECURSIVE) && part.find('\\') != std::string::npos) {
          ++cursor_;
          continue;
        }
        reported_.insert(report);
        CopyOut(buffer, size, part);
        return KFILE_ENUM_DIRECTORY;
      }
    }
    if (flags_ & (KFILE_ENUM_FILES | KFILE_ENUM_DELETED)) {
      if (!(flags_ & KFILE_ENUM_RECURSIVE) && rest.find('\\') != std::string::npos) {
        ++cursor_;
        continue;
      }
      static const uint8_t kNoFilter[16] = {};
      Archive* ref = nullptr;
      int kind =
          GetFileBlockEntry(archive_->handle, name, kNoFilter, LookupFlags(), nullptr, &ref, nullptr, nullptr, -1);
      // The lookup can hand back an archive reference of its own, which must be released whatever
      // kind it returned.
      if (ref) ReleaseArchive(ref);
      int result = KFILE_ENUM_FILE;
      if (kind == kLookupDeletionMark) {
        if (!(flags_ & KFILE_ENUM_DELETED)) {
          ++cursor_;
          continue;
        }
        result = KFILE_ENUM_DELETION_MARK;
      }
      CopyOut(buffer, size, rest);
      // The copy has already been made, so a name that does not fit leaves its truncated start in
      // the buffer. Moving the cursor to the end finishes the walk.
      if (rest.size() >= size) {
        cursor_ = names.size();
        return KFILE_ENUM_BUFFER_TOO_SMALL;
      }
      ++cursor_;
      return result;
    }
    ++cursor_;
  }
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

bool KFileOpenArchiveEnumerator(HKARCHIVE handle, const char* filter, uint32_t flags, Enumerator** out) {
  if (out) *out = nullptr;
  if (!out) return false;
  Archive* a = GetArchivePtr(handle, true);
  if (!a) return false;
  const char* f = filter ? filter : "";
  while (*f == '/' || *f == '\\') ++f;
  char joined[1024];
  if (a->subPath.empty())
    snprintf(joined, sizeof joined, "%s", f);
  else if (!*f)
    snprintf(joined, sizeof joined, "%s", a->subPath.c_str());
  else
    Kobrinth::Path::Join(joined, sizeof joined, a->subPath.c_str(), f);
  // An archive with a parent is served by that parent, with its subPath now part of the filter.
  // The reference is dropped before the recursive call, which takes its own.
  if (a->parent) {
    HKARCHIVE parent = a->parent;
    ReleaseArchive(a);
    return KFileOpenArchiveEnumerator(parent, joined, flags, out);
  }
  if (!(flags & (KFILE_ENUM_FILES | KFILE_ENUM_DIRECTORIES))) {
    ReleaseArchive(a);
    Fail(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  Enumerator* e;  // takes over the reference
  if (!a->file)
    e = new OnDiskEnumerator(a, flags);
  else if (flags & KFILE_ENUM_BLOCK_ORDER)
    e = new VXPEnumeratorBlockOrder(a, flags);
  else
    e = new VXPEnumerator(a, flags);
  e->SetFilter(joined);
  if (!e->Reset()) {
    // Deleting the enumerator also releases the archive reference it took over.
    delete e;
    return false;
  }
  *out = e;
  return true;
}

// A null enumerator gives 0, which equals KFILE_ENUM_DONE, so a caller's loop simply ends.
int KFileEnumeratorNext(Enumerator* e, char* buffer, uint32_t size) { return e ? e->Next(buffer, size) : 0; }

bool KFileCloseEnumerator(Enumerator* e) {
  delete e;
  return true;
}

bool KFileEnumeratorAddName(Enumerator* e, const char* name) {
  // AddName goes first because it can refuse: the base version, used on disk, returns false and
  // leaves the filter as it was.
  if (!e || !e->AddName(name)) return false;
  e->SetFilter(name);
  return true;
}
