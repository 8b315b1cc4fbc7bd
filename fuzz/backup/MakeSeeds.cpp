// Writes the seed corpus of fuzz_backup into the folder given: real backups
// of the target's archive as a save makes them (taken at the moment the
// backup is synced, before the save goes on), each without its closing MD5,
// which the target appends itself; and the same backup with its second
// region left out.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileCreate.h"
#include "archive/LittleEndian.h"
#include "archive/WriteCacheBackup.h"
#include "core/MD5.h"
#include "fuzz/backup/BackupFixture.h"

namespace {

std::string g_archive;
std::vector<char> g_backup;

void TakeBackup(const char* step) {
  if (std::strcmp(step, "backup synced") == 0)
    g_backup = fuzzbackup::ReadBytes(Kobrinth::Vexpak::GetWriteCacheBackupPath(g_archive.c_str()));
}

// The backup that the first change of a write open makes.
std::vector<char> BackupOfAChange(bool removal) {
  const std::vector<char>& pristine = fuzzbackup::Pristine();
  g_archive = fuzzbackup::Folder() + "/seed.vxp";
  fuzzbackup::WriteBytes(g_archive, pristine.data(), pristine.size());
  g_backup.clear();
  Kobrinth::Vexpak::SetSaveStepHook(TakeBackup);
  HKARCHIVE a = 0;
  if (KFileOpenArchive(g_archive.c_str(), 0, 0x10, &a)) {
    if (removal) {
      KFileRemoveFile(a, "two", 0);
    } else {
      HKFILE f = nullptr;
      if (KFileCreateFile(a, "three", 10, 0, &f) && f) {
        KFileWriteFile(f, "0123456789", 10);
        KFileCloseFile(f);
      }
    }
    KFileCloseArchive(a);
  }
  Kobrinth::Vexpak::SetSaveStepHook(nullptr);
  if (g_backup.size() > Kobrinth::MD5::kDigestSize) g_backup.resize(g_backup.size() - Kobrinth::MD5::kDigestSize);
  return g_backup;
}

bool Write(const std::string& dir, const std::string& name, const std::vector<char>& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_backup_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<char> removal = BackupOfAChange(true);
  const std::vector<char> addition = BackupOfAChange(false);
  if (removal.size() < Kobrinth::Vexpak::kBackupHeaderSize) {
    std::fprintf(stderr, "no backup was made\n");
    return 1;
  }
  bool ok = Write(dir, "removal", removal) && Write(dir, "addition", addition);
  // The header region alone: region 2 of size 0.
  const uint8_t* header = reinterpret_cast<const uint8_t*>(removal.data());
  const uint32_t size1 = Kobrinth::Vexpak::Get32(header + 8);
  std::vector<char> headerOnly(removal.begin(), removal.begin() + Kobrinth::Vexpak::kBackupHeaderSize + size1);
  Kobrinth::Vexpak::Put32(reinterpret_cast<uint8_t*>(headerOnly.data()) + 20, 0);
  ok = ok && Write(dir, "header_only", headerOnly);
  return ok ? 0 : 1;
}
