#pragma once
// The archive's internal special files on the reading side: "(listfile)"
// (the names of the stored files) with the archive's known names,
// "(attributes)" (per-block CRC-32, file time, MD5 and delta flag) and
// "(patch_metadata)".
//
// Functions take the archive's recursive mutex where they touch shared
// state and block while stored files are read.  Failures are false results;
// the messages of a malformed listfile go to standard error.

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/Archive.h"

namespace Kobrinth::Vexpak {

inline constexpr const char* kSpecialNames[3] = {"(signature)", "(listfile)", "(attributes)"};
inline constexpr const char* kCheckNames[4] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};
inline constexpr uint32_t kListfileTextBlockSize = 260000;

struct ListfileTextBlock {
  std::unique_ptr<char[]> bytes;
  uint32_t size = 0;
  uint32_t used = 0;
};

// Names point into the text blocks, whose line ends became NUL bytes.
struct Listfile {
  std::vector<char*> names;
  std::vector<ListfileTextBlock> blocks;
};

Listfile* CreateListfile();
void DestroyListfile(Listfile* listfile);
// Replaces the names with those of a copy of the text.
void SetListfileText(Listfile* listfile, const char* bytes, uint32_t size);
// Splits text in place at CR, LF and CR LF; text after the last line end is
// not a name.
void SplitListfileText(Listfile* listfile, char* text, uint32_t size);
// Copies a created file's name into the first text block with room (new
// blocks of 260000 bytes) and appends it; the copy, or null.
const char* AddListfileName(Listfile* listfile, const char* name);
// Reads "(listfile)" of the archive; false when it exists but cannot be read.
bool LoadListfile(Listfile* listfile, HKARCHIVE archive);

// The listfile's names, then the special names it lacks.
class ListfileNameIterator {
 public:
  explicit ListfileNameIterator(const Listfile* listfile);
  void Restart();
  // True when the iteration is done.
  bool Next();
  const char* Current() const { return current_; }
  bool CurrentIsSpecial() const { return special_; }

 private:
  const Listfile* listfile_;
  size_t position_ = 0;
  const char* current_ = nullptr;
  bool special_ = false;
  bool remaining_[3] = {true, true, true};
};

// Adds a listfile reference; the first one loads the tables and the
// listfile and builds the known names.  Returns the listfile-complete flag.
bool AcquireListfile(Archive* archive);
// Drops a reference; the last one empties the known names.
void ReleaseListfile(Archive* archive);
// Builds the known names from the classic hash table and the listfile.
void VerifyListfile(Archive* archive);
// Compact tables: every listfile name that is not special with its block
// from the hash-entry table (0xFFFFFFFF when absent); unsorted, complete.
void CollectKnownNamesNewFormat(Archive* archive);

// What a name's entry in this archive's own tables is: 0 absent, 1 a file,
// 4 a deletion marker; *blockIndex set for 1 and 4.
int LookupStoredName(Archive* archive, const char* name, uint32_t* blockIndex);
// Reads a stored file of this archive whole (through the stored-file hook);
// *kind as LookupStoredName.  False when absent or unreadable.
bool LoadStoredFile(Archive* archive, const char* name, uint64_t maxSize, std::vector<uint8_t>* out, int* kind);

bool LoadAttributes(Archive* archive, bool checkLocality);
bool ReadPatchMetadata(Archive* archive);

}  // namespace Kobrinth::Vexpak

// Copies the patch metadata with its NUL, bounded by the buffer (at most
// size - 1 bytes and a terminator); false when there is none.
bool KFileGetPatchMetadata(HKARCHIVE archive, char* buffer, uint32_t size);
