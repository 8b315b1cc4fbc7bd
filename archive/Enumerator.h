#pragma once
// Enumerators over the names under a directory of an archive, or of a
// directory on disk, one name per call.
//
// An enumerator is used by one thread; it holds its archive (and, for the
// archive enumerators, a listfile reference) until it is destroyed.  Next
// blocks while names are looked up or directories listed; its result is one
// of the values below.  Opening fails with false (last error 87 for missing
// file and directory flags).

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "core/FileInfo.h"

namespace Kobrinth::Vexpak {

enum : uint32_t {
  KFILE_ENUM_RECURSIVE = 0x1,
  KFILE_ENUM_FILES = 0x2,
  KFILE_ENUM_DIRECTORIES = 0x4,
  KFILE_ENUM_DELETED = 0x8,
  KFILE_ENUM_BLOCK_ORDER = 0x10,
};

enum : int {
  KFILE_ENUM_DONE = 0,
  KFILE_ENUM_DONE_NO_LISTFILE = 1,
  KFILE_ENUM_FILE = 2,
  KFILE_ENUM_DIRECTORY = 3,
  KFILE_ENUM_DELETION_MARK = 4,
  KFILE_ENUM_BUFFER_TOO_SMALL = 6,
};

class Enumerator {
 public:
  Enumerator(Archive* archive, uint32_t flags);
  virtual ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  virtual bool Reset() = 0;
  virtual int Next(char* buffer, uint32_t size) = 0;
  virtual bool AddName(const char* name);
  // At most 1023 characters, '/' made '\', a trailing '\' on a non-empty filter.
  void SetFilter(const char* filter);
  const std::string& Filter() const { return filter_; }

 protected:
  Archive* archive_;  // one slot reference, or null
  uint32_t flags_;
  std::string filter_;
};

class OnDiskEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  bool Reset() override;
  int Next(char* buffer, uint32_t size) override;

 private:
  bool List(const std::string& directory);
  std::string listing_;  // the directory being listed
  static bool Collect(const Kobrinth::File::DirectoryEntry* entry);
  std::deque<std::string> files_;
  std::deque<std::string> directories_;
  bool addedDirectories_ = false;
};

class VXPEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  ~VXPEnumerator() override;
  bool Reset() override;
  int Next(char* buffer, uint32_t size) override;
  bool AddName(const char* name) override;

 protected:
  // The name list walked: the archive's known names, or the block-order copy.
  virtual const std::vector<std::pair<const char*, uint32_t>>& Names() const;
  virtual uint32_t LookupFlags() const { return 0x10; }
  bool TakeListfile();
  void StartReported();

  bool listfileTaken_ = false;
  size_t cursor_ = 0;
  std::set<std::string> reported_;
};

class VXPEnumeratorBlockOrder : public VXPEnumerator {
 public:
  using VXPEnumerator::VXPEnumerator;
  bool Reset() override;

 protected:
  const std::vector<std::pair<const char*, uint32_t>>& Names() const override { return byBlock_; }
  uint32_t LookupFlags() const override { return 0; }

 private:
  std::vector<std::pair<const char*, uint32_t>> byBlock_;  // (name, block index) by block index
};

}  // namespace Kobrinth::Vexpak

bool KFileOpenArchiveEnumerator(HKARCHIVE archive, const char* filter, uint32_t flags,
                                Kobrinth::Vexpak::Enumerator** out);
int KFileEnumeratorNext(Kobrinth::Vexpak::Enumerator* enumerator, char* buffer, uint32_t size);
bool KFileCloseEnumerator(Kobrinth::Vexpak::Enumerator* enumerator);
// Add-name, then the filter setter when add-name accepted the name.
bool KFileEnumeratorAddName(Kobrinth::Vexpak::Enumerator* enumerator, const char* name);
