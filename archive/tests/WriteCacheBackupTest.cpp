// The write-cache backup: its format, crash tests (a child dies at each step
// of a save and the next open restores a consistent archive), a failed save
// that keeps the backup, read-only opens, invalid backups, and hole reuse
// that never corrupts a restore.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "archive/ArchiveWrite.h"
#include "archive/FreeSpace.h"
#include "archive/Listfile.h"
#include "archive/WriteCacheBackup.h"
#include "archive/FileEntry.h"
#include "archive/LittleEndian.h"
#include "core/MD5.h"
#include "archive/tests/WriteTestSupport.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

using Files = std::map<std::string, Blob>;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

const char* g_dieAt = nullptr;
void DieAtStep(const char* step) {
  if (g_dieAt && strcmp(step, g_dieAt) == 0) _exit(0);
}

class BackupTest : public ArchiveTest {
 protected:
  void TearDown() override {
    SetSaveStepHook(nullptr);
    ArchiveTest::TearDown();
  }

  // A saved archive with a hole: "gone" was removed before the save.
  Files MakeBase(const std::string& path) {
    Files files{{"keep", Content(3000, 1)}, {"packed", Content(20000, 2)}, {"small", Content(10, 3)}};
    HKARCHIVE a = CreateArchive(path);
    EXPECT_TRUE(Put(a, "keep", files["keep"], 0));
    EXPECT_TRUE(Put(a, "gone", Content(2000, 9), 0));
    EXPECT_TRUE(Put(a, "packed", files["packed"], KFILE_BLOCK_COMPRESSED));
    EXPECT_TRUE(Put(a, "small", files["small"], 0));
    EXPECT_EQ(KFileRemoveFile(a, "gone", 0), 1u);
    EXPECT_TRUE(KFileCloseArchive(a));
    return files;
  }

  // Changes that touch every region: a removal, a hole reused, appended
  // data, a rewritten file.
  static void Change(const std::string& path) {
    HKARCHIVE w = 0;
    if (!KFileOpenArchive(path.c_str(), 0, 0x10, &w)) _exit(3);
    if (KFileRemoveFile(w, "keep", 0) != 1) _exit(4);
    if (!Put(w, "fits_old_hole", Content(1500, 5), 0)) _exit(5);
    if (!Put(w, "fits_new_hole", Content(2900, 6), 0)) _exit(6);
    if (!Put(w, "big", Content(50000, 7), KFILE_BLOCK_COMPRESSED)) _exit(7);
    if (!Put(w, "small", Content(40, 8), KFILE_CREATE_REPLACE)) _exit(8);
    KFileCloseArchive(w);
  }

  void ExpectFiles(const std::string& path, const Files& files, uint32_t flags = 0x800) {
    HKARCHIVE r = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, flags, &r)) << path;
    for (const auto& [name, data] : files) {
      Blob got;
      EXPECT_TRUE(Read(r, name, &got)) << name;
      EXPECT_EQ(got, data) << name;
    }
    KFileCloseArchive(r);
  }

  int RunChild(const std::string& path, const char* step) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      g_dieAt = step;
      SetSaveStepHook(DieAtStep);
      Change(path);
      _exit(step ? 2 : 0);  // a step that never came
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(BackupTest, FormatOfAVersionOneArchive) {
  const std::string path = Path("fmt.vxp");
  MakeBase(path);
  HKARCHIVE w = OpenPath(path, 0x10);
  Archive* a = ArchiveOf(w);
  ASSERT_TRUE(InitializeTables(a));
  const uint64_t P = ProtectedRegionStart(a), E = a->archiveEnd - a->archiveBase;
  EXPECT_LT(P, E);
  EXPECT_EQ(P, uint64_t(std::min(GetFilePosition(a, "(listfile)"), GetFilePosition(a, "(attributes)"))));
  ASSERT_EQ(KFileRemoveFile(w, "small", 0), 1u);  // the first change makes the backup
  const std::string backup = GetWriteCacheBackupPath(path.c_str());
  ASSERT_TRUE(Exists(backup));
  EXPECT_EQ(SizeOf(backup), 44 + (E - P) + 40);
  // The magic is gone until the save.
  FILE* f = fopen(path.c_str(), "rb");
  uint8_t magic[4] = {1, 1, 1, 1};
  ASSERT_EQ(fread(magic, 1, 4, f), 4u);
  fclose(f);
  EXPECT_EQ(magic[0] | magic[1] | magic[2] | magic[3], 0);
  KFileCloseArchive(w);
  Forget(w);
  EXPECT_FALSE(Exists(backup));  // a save that succeeded
}

TEST_F(BackupTest, ANewArchiveWithoutSpecialFilesBacksUpTheHeaderOnly) {
  const std::string path = Path("new.vxp");
  HKARCHIVE a = CreateArchive(path);
  const std::string backup = GetWriteCacheBackupPath(path.c_str());
  ASSERT_TRUE(Exists(backup));
  EXPECT_EQ(SizeOf(backup), 44u + 40u);
  KFileCloseArchive(a);
  EXPECT_FALSE(Exists(backup));
}

TEST_F(BackupTest, ACrashAtEveryStepRestoresTheArchive) {
  const char* steps[] = {"backup synced",  "magic cleared",  "data flushed",
                         "tables written", "header written", "flushed"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string path = Path(std::string("crash_") + std::to_string(strlen(step)) + step[0] + ".vxp");
    const Files base = MakeBase(path);
    const uint64_t baseSize = SizeOf(path);
    ASSERT_EQ(RunChild(path, step), 0);
    ASSERT_TRUE(Exists(GetWriteCacheBackupPath(path.c_str())));
    // A read-only open restores through a read-write open of its own.
    ExpectFiles(path, base, 0);
    EXPECT_FALSE(Exists(GetWriteCacheBackupPath(path.c_str())));
    EXPECT_EQ(SizeOf(path), baseSize);
    // The restored archive takes changes again.
    ASSERT_EQ(RunChild(path, nullptr), 0);
    Files changed = base;
    changed.erase("keep");
    changed["fits_old_hole"] = Content(1500, 5);
    changed["fits_new_hole"] = Content(2900, 6);
    changed["big"] = Content(50000, 7);
    changed["small"] = Content(40, 8);
    ExpectFiles(path, changed);
    EXPECT_FALSE(Exists(GetWriteCacheBackupPath(path.c_str())));
  }
}

TEST_F(BackupTest, HolesTakenDuringChangesAreOnlyThoseFreeAtTheBackup) {
  const std::string path = Path("holes.vxp");
  MakeBase(path);
  HKARCHIVE w = OpenPath(path, 0x10);
  Archive* a = ArchiveOf(w);
  ASSERT_TRUE(InitializeTables(a));
  const int64_t keepAt = GetFilePosition(a, "keep");
  ASSERT_EQ(KFileRemoveFile(w, "keep", 0), 1u);
  ASSERT_TRUE(a->writeCacheBackupMade);
  ASSERT_EQ(a->backupFreeRanges.size(), 1u);
  const uint64_t oldHole = a->backupFreeRanges[0].first;
  ASSERT_TRUE(Put(w, "fits_new_hole", Content(2900, 6), 0));
  ASSERT_TRUE(Put(w, "fits_old_hole", Content(1500, 5), 0));
  EXPECT_NE(GetFilePosition(a, "fits_new_hole"), keepAt);
  EXPECT_GE(uint64_t(GetFilePosition(a, "fits_new_hole")), a->backupProtectedStart);
  EXPECT_EQ(uint64_t(GetFilePosition(a, "fits_old_hole")), oldHole);
  KFileDiscardArchive(w);
  Forget(w);
  // A discard puts the archive back as it was.
  EXPECT_FALSE(Exists(GetWriteCacheBackupPath(path.c_str())));
  ExpectFiles(path, {{"keep", Content(3000, 1)}, {"small", Content(10, 3)}});
}

TEST_F(BackupTest, AFailedSaveKeepsTheBackup) {
  // A stored file the listfile does not name: the hash table cannot be
  // rebuilt, so the save stops before the tables.
  ToolkitArchive spec;
  spec.files.push_back(File("named", "named content"));
  ToolkitFile hidden = File("hidden", "hidden content");
  hidden.inListfile = false;
  spec.files.push_back(hidden);
  const std::string path = Path("fail.vxp");
  WriteArchive(spec, path);
  HKARCHIVE w = OpenPath(path, 0x10);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(Put(w, "new", Content(100, 1), 0));
  KFileCloseArchive(w);
  Forget(w);
  ASSERT_TRUE(Exists(GetWriteCacheBackupPath(path.c_str())));
  ExpectFiles(path, {{"named", Bytes("named content")}, {"hidden", Bytes("hidden content")}});
  EXPECT_FALSE(Exists(GetWriteCacheBackupPath(path.c_str())));
}

TEST_F(BackupTest, AnArchiveThatCannotBeWrittenKeepsItsBackup) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  const std::string path = Path("ro.vxp");
  const Files base = MakeBase(path);
  ASSERT_EQ(RunChild(path, "data flushed"), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  HKARCHIVE r = 0;
  EXPECT_FALSE(KFileOpenArchive(path.c_str(), 0, 0x800, &r));  // no magic, no restore
  EXPECT_TRUE(Exists(GetWriteCacheBackupPath(path.c_str())));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ExpectFiles(path, base);
}

TEST_F(BackupTest, AnInvalidBackupIsDeletedUnused) {
  const std::string path = Path("bad.vxp");
  const Files base = MakeBase(path);
  HKARCHIVE w = OpenPath(path, 0x10);
  ASSERT_TRUE(Put(w, "x", Content(10, 1), 0));
  // The save runs; a stale, cut backup is left beside the saved archive.
  KFileCloseArchive(w);
  Forget(w);
  const std::string backup = GetWriteCacheBackupPath(path.c_str());
  FILE* f = fopen(backup.c_str(), "wb");
  const uint8_t junk[30] = {1, 2, 3};
  fwrite(junk, 1, sizeof junk, f);
  fclose(f);
  Files now = base;
  now["x"] = Content(10, 1);
  ExpectFiles(path, now);
  EXPECT_FALSE(Exists(backup));
}

TEST_F(BackupTest, ABackupWhoseRegionsLieBeyondTheArchiveIsDeletedUnused) {
  // Whole and with its own MD5, but its regions start past the archive's
  // end: applied, it would cut the archive to a sparse file of tens of
  // gigabytes that the next open searches for a header.
  const uint64_t far = 0x60000179Cull;
  struct Case {
    const char* name;
    uint64_t position1;
    uint64_t position2;
  } cases[] = {
      {"region 2 past the end", 0, far},
      {"region 1 past the end", far, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("beyond") + std::to_string(&c - cases) + ".vxp");
    const Files base = MakeBase(path);
    const uint64_t size = SizeOf(path);
    std::vector<uint8_t> bytes(kBackupHeaderSize + 44 + 16);
    Put64(bytes.data(), c.position1);
    Put32(bytes.data() + 8, 44);
    Put64(bytes.data() + 12, c.position2);
    Put32(bytes.data() + 20, 16);
    bytes.resize(bytes.size() + 16);  // the MD5 of everything before it
    Kobrinth::MD5::Digest(bytes.data() + bytes.size() - 16, bytes.data(), bytes.size() - 16);
    const std::string backup = GetWriteCacheBackupPath(path.c_str());
    FILE* f = fopen(backup.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ExpectFiles(path, base);
    EXPECT_FALSE(Exists(backup));
    EXPECT_EQ(SizeOf(path), size);
  }
}

// Without a backup made for this save no save starts: the change is refused
// with the library's error and the archive (magic included) stays as it
// was. The backup cannot be made here because its name is taken by a
// folder, or by a link planted to another file.
TEST_F(BackupTest, NoSaveStartsWithoutItsBackup) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at the backup's name" : "a folder at the backup's name");
    const std::string path = Path(link ? "nobackup-link.vxp" : "nobackup-dir.vxp");
    const Files base = MakeBase(path);
    const uint64_t size = SizeOf(path);
    HKARCHIVE w = OpenPath(path, 0x10);
    ASSERT_NE(w, 0u);
    const std::string backup = GetWriteCacheBackupPath(path.c_str());
    const std::string victim = Path("victim");
    if (link) {
      FILE* f = fopen(victim.c_str(), "wb");
      fputs("victim", f);
      fclose(f);
      ASSERT_EQ(symlink(victim.c_str(), backup.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    }
    EXPECT_FALSE(Put(w, "x", Content(10, 1), 0));
    EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_CANNOT_CREATE_COPY_FILE));
    KFileCloseArchive(w);
    Forget(w);
    if (link) {
      EXPECT_EQ(SizeOf(victim), 6u);
      unlink(backup.c_str());
    } else {
      rmdir(backup.c_str());
    }
    EXPECT_EQ(SizeOf(path), size);
    ExpectFiles(path, base);
    HKARCHIVE r = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0x800, &r));
    HKFILE none = nullptr;
    EXPECT_EQ(KFileOpenFile(r, "x", 0, &none), 0u);
    KFileCloseArchive(r);
  }
}

TEST_F(BackupTest, ACrashDuringTheRestoreKeepsTheBackupForTheNextOpen) {
  const std::string path = Path("restore.vxp");
  const Files base = MakeBase(path);
  ASSERT_EQ(RunChild(path, "tables written"), 0);
  for (const char* step : {"restore copied", "restore truncated"}) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      g_dieAt = step;
      SetSaveStepHook(DieAtStep);
      HKARCHIVE r = 0;
      KFileOpenArchive(path.c_str(), 0, 0, &r);
      _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << step;
    EXPECT_TRUE(Exists(GetWriteCacheBackupPath(path.c_str()))) << step;
  }
  ExpectFiles(path, base);
  EXPECT_FALSE(Exists(GetWriteCacheBackupPath(path.c_str())));
}

TEST_F(BackupTest, AFileWhoseDataFailedNeverBecomesInUse) {
  const std::string path = Path("fails.vxp");
  const Files base = MakeBase(path);
  // The archive's own file is read-only: every write below it fails.
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(0, path.c_str(), 9, &file), 2);
  HKARCHIVE w = 0;
  ASSERT_TRUE(KFileOpenArchiveFromFile(file, path.c_str(), 0, 0x10 | 0x800, &w));
  KFileCloseFile(file);
  Core::ClearErrorReports();
  for (uint32_t flags : {0u, uint32_t(KFILE_BLOCK_COMPRESSED)}) {
    const std::string name = "failed" + std::to_string(flags);
    EXPECT_FALSE(Put(w, name, Content(9000, 4), flags));
    Archive* a = ArchiveOf(w);
    bool inUse = false;
    for (const FileEntry& e : a->fileEntries)
      if (e.fileSize == 9000 && (e.flags & KFILE_BLOCK_IN_USE)) inUse = true;
    EXPECT_FALSE(inUse) << name;
    HKFILE h = nullptr;
    EXPECT_EQ(KFileOpenFile(w, name.c_str(), 0, &h), 0) << name;
  }
  EXPECT_TRUE(HasReport("write failed") || HasReport("writing sectors failed"));
  KFileCloseArchive(w);  // the save fails too: nothing changed on disk
  ExpectFiles(path, base);
}

TEST_F(BackupTest, AnArchiveWithoutSpecialFilesKeepsItsTablesThroughACrash) {
  ToolkitArchive spec;
  spec.writeListfile = false;
  spec.files.push_back(File("only", "the only file"));
  spec.files.push_back(File("second", std::string(5000, 's')));
  const std::string path = Path("bare.vxp");
  WriteArchive(spec, path);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    g_dieAt = "data flushed";
    SetSaveStepHook(DieAtStep);
    HKARCHIVE w = 0;
    if (!KFileOpenArchive(path.c_str(), 0, 0x10, &w)) _exit(3);
    if (!Put(w, "added", Content(20000, 1), 0)) _exit(4);
    KFileCloseArchive(w);
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The save stops at the incomplete listfile or dies at the step; either way
  // the next open restores the old tables intact.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2) << WEXITSTATUS(status);
  ExpectFiles(path, {{"only", Bytes("the only file")}, {"second", Bytes(std::string(5000, 's'))}});
}

}  // namespace
}  // namespace kobtest::vexpak
