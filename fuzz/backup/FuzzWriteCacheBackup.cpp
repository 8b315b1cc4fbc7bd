// Reads any bytes as the write-cache backup left beside an archive by a save
// that did not finish. The next open restores from it only when the backup
// proves itself whole (sizes, positions and its own MD5); any other backup
// is deleted unused. Either way the archive must open or fail cleanly.
//
// The input is the backup without its closing MD5: the target appends the
// digest of the input, so that mutations of the header and the regions
// reach the restore instead of stopping at the digest check. Checked: a
// backup whose sizes do not add up is never applied (the archive keeps
// every byte) and is deleted; no backup makes the archive larger than the
// pristine archive and the backup together.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/LittleEndian.h"
#include "archive/WriteCacheBackup.h"
#include "core/MD5.h"
#include "fuzz/backup/BackupFixture.h"

namespace {

using Kobrinth::Vexpak::kBackupHeaderSize;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<char>& pristine = fuzzbackup::Pristine();
  const std::string path = fuzzbackup::Folder() + "/a.vxp";
  fuzzbackup::WriteBytes(path, pristine.data(), pristine.size());
  const std::string backup = Kobrinth::Vexpak::GetWriteCacheBackupPath(path.c_str());
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(size + Kobrinth::MD5::kDigestSize);
  Kobrinth::MD5::Digest(bytes.data() + size, data, size);
  fuzzbackup::WriteBytes(backup, bytes.data(), bytes.size());

  // Sizes that do not add up make the backup invalid whatever it holds.
  bool sizesAddUp = false;
  if (size >= kBackupHeaderSize) {
    const uint64_t size1 = Kobrinth::Vexpak::Get32(data + 8), size2 = Kobrinth::Vexpak::Get32(data + 20);
    sizesAddUp = kBackupHeaderSize + size1 + size2 == size;
  }

  HKARCHIVE a = 0;
  if (KFileOpenArchive(path.c_str(), 0, 0x10, &a)) {
    HKFILE f = nullptr;
    if (KFileOpenFile(a, "one", 0, &f) && f) {
      char buffer[4096];
      uint32_t read = 0;
      KFileReadFile(f, buffer, sizeof buffer, &read);
      KFileCloseFile(f);
    }
    KFileCloseArchive(a);
  }
  // A restore writes the backup's bytes back, nothing more: the archive
  // never grows past what the pristine one and the backup hold together.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) > pristine.size() + size) __builtin_trap();
  if (!sizesAddUp) {
    if (Exists(backup)) __builtin_trap();                           // an invalid backup stays behind
    if (fuzzbackup::ReadBytes(path) != pristine) __builtin_trap();  // an invalid backup was applied
  }
  ::unlink(backup.c_str());
  return 0;
}
