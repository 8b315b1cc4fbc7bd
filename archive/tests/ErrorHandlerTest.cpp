// Error handlers and repair on demand: name forms, the disabled reports of
// the plain handler, section repair against a stand-in storage query, the
// repair of an unreadable sector table, and the cache-file repair, which
// deletes only in cache archives.
#include "archive/ErrorHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "archive/DataHandler.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "archive/Repair.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/ReadTestSupport.h"
#include "core/ChannelLog.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

// A storage query with settable answers: writable decides whether a repair may start, accept
// whether marking a range succeeds. MarkRangeRemote records the range before it answers, so
// refused requests are counted in marks too.
class RecordingStorage : public StorageQuery {
 public:
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return writable; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t offset, uint64_t size) override {
    marks.emplace_back(offset, size);
    return accept;
  }
  bool writable = true;
  bool accept = true;
  std::vector<std::pair<uint64_t, uint64_t>> marks;
};

class ErrorHandlerTest : public ArchiveTest {
 protected:
  // The folder goes to the log channel as a pointer cast to an integer, so the repair log lands in
  // the test's own directory, where Log() reads it back. TearDown sets it to 0 again so that later
  // tests don't inherit it.
  void SetUp() override {
    ArchiveTest::SetUp();
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(dir_.c_str()));
  }
  // Runs after the test body has returned, also after a failed ASSERT. The registered
  // RecordingStorage is a local of that body and is gone by now, so the global pointer to it must
  // be cleared before anything else can use it.
  void TearDown() override {
    RegisterStorageQuery(nullptr);
    SetArchiveEntryRemover(nullptr);
    ArchiveTest::TearDown();
    Kobrinth::Log::CloseAllFiles();
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, 0);
  }
  std::string Log() { return ReadRepairLog(dir_); }
};

// Goes through the name forms step by step: no file, a file without an archive, an archive without
// a handle, an archive with a handle. The two functions differ only in the first and third case.
TEST_F(ErrorHandlerTest, NameForms) {
  EXPECT_EQ(FormatFileName(nullptr), "<invalid handle>");
  EXPECT_EQ(FormatArchiveFileName(nullptr), "");
  FileObject bare;
  char name[] = "loose.txt";
  bare.name = name;
  EXPECT_EQ(FormatFileName(&bare), "loose.txt");
  EXPECT_EQ(FormatArchiveFileName(&bare), "loose.txt");
  // Built directly and never given a slot, so its handle stays 0 until the test sets one.
  Archive unnamed(0);
  snprintf(unnamed.name, sizeof unnamed.name, "%s", "/x/a.vxp");
  bare.archive = &unnamed;  // an archive whose own handle is 0
  EXPECT_EQ(FormatFileName(&bare), "/x/a.vxp # loose.txt");
  EXPECT_EQ(FormatArchiveFileName(&bare), "loose.txt");
  // FormatArchiveFileName adds the archive name only once the archive has a nonzero handle,
  // whereas FormatFileName already did so with handle 0.
  unnamed.handle = 0x1234;
  EXPECT_EQ(FormatArchiveFileName(&bare), "/x/a.vxp # loose.txt");
}

// Every file fault must come back false with a report that names the operation and the file, so
// that a caller of the plain handler treats the read or write as failed.
TEST_F(ErrorHandlerTest, PlainHandlerRefusesEveryFault) {
  VxpPlainErrorHandler plain;
  FileObject f;
  char name[] = "f";
  f.name = name;
  uint8_t buffer[16] = {};
  uint32_t count = 1;
  // The handler calls run while this array is initialized. All six reports therefore exist before
  // the loop starts, and each row only searches for its own text.
  struct Row {
    const char* operation;
    bool answer;
  } rows[] = {{"HandleInitSectorTableError", plain.HandleInitSectorTableError(&f, nullptr, 0, 4)},
              {"HandleReadChecksumError", plain.HandleReadChecksumError(&f)},
              {"HandleReadVXPFileError", plain.HandleReadVXPFileError(&f, buffer, 0, &count)},
              {"HandleWriteFileError", plain.HandleWriteFileError(&f, buffer, 0)},
              {"HandleMD5BlockError", plain.HandleMD5BlockError(&f, buffer, 0, 0, 16, 16, buffer)},
              {"HandleNonStreamableFileError", plain.HandleNonStreamableFileError(&f, buffer, 0, 1)}};
  for (const Row& row : rows) {
    EXPECT_FALSE(row.answer) << row.operation;
    EXPECT_TRUE(HasReport(std::string("'") + row.operation + "' error handler disabled for 'f'.")) << row.operation;
  }
  // This call takes no file object, so only the answer is checked and no report with a file name
  // is expected.
  EXPECT_FALSE(plain.HandleTransformError(3));
  std::vector<uint32_t> bad;
  EXPECT_FALSE(plain.GetBadSectors(&bad));
  // Covers all reports gathered so far, so one report with a different code anywhere above fails
  // the test.
  for (const auto& r : Core::GetErrorReports()) EXPECT_EQ(r.code, int32_t(KFILE_ERROR_FILE_IO_ERROR));
}

// Runs the repair three times: marking works, marking is refused, and the storage is not writable.
// The log is read once at the end and must hold the lines of all three runs.
TEST_F(ErrorHandlerTest, RepairChunkMarksTheRangeOrLogsReadOnly) {
  ToolkitArchive spec;
  spec.files.push_back(File("a.txt", "alpha"));
  HKARCHIVE a = Open(spec);
  ASSERT_NE(a, 0u);
  HKFILE archiveFile = nullptr;
  ASSERT_TRUE(KFileGetArchiveFileHandle(a, &archiveFile));
  RecordingStorage storage;
  RegisterStorageQuery(&storage);
  // With both flags true this does more than check: it passes the range on to MarkRangeRemote, so
  // offset 100 and length 32 arrive there unchanged.
  EXPECT_TRUE(CheckStorageWritable(archiveFile->file, 100, 32));
  ASSERT_EQ(storage.marks.size(), 1u);
  EXPECT_EQ(storage.marks[0], std::make_pair(uint64_t(100), uint64_t(32)));
  // The storage stays writable but refuses the mark, so the repair gets as far as the request and
  // then fails with a report.
  storage.accept = false;
  EXPECT_FALSE(RepairChunk(archiveFile->file, 200, 8));
  EXPECT_TRUE(HasReport("RepairChunk - Failed to repair bad section: file = "));
  // Now the storage itself can't be written, which has its own log line, distinct from that of a
  // refused mark.
  storage.writable = false;
  EXPECT_FALSE(CheckStorageWritable(archiveFile->file, 300, 8));
  KFileCloseFile(archiveFile);
  std::string log = Log();
  EXPECT_NE(log.find("Detected bad section: file = "), std::string::npos) << log;
  EXPECT_NE(log.find("Repaired bad section: file = "), std::string::npos);
  EXPECT_NE(log.find(", offset = 100, length = 32\n"), std::string::npos);
  EXPECT_NE(log.find("Failed to repair bad section: file = "), std::string::npos);
  EXPECT_NE(log.find("Could not repair because the storage file (\""), std::string::npos);
}

// With no archive behind the file there is nothing to read the table from again, so the answer is
// false. The detection is still logged, with the offset and length as passed in: 0 and 16, the
// size of the four-entry table.
TEST_F(ErrorHandlerTest, RepairOnDemandAnswersTheSectorTableFaultWithOneLineForRawChunkArchives) {
  VxpRepairOnDemandErrorHandler handler;
  FileObject f;
  char name[] = "t";
  f.name = name;
  uint32_t table[4] = {};
  EXPECT_FALSE(handler.HandleInitSectorTableError(&f, table, 0, 16));  // no archive
  std::string log = Log();
  EXPECT_NE(log.find("Detected VXP sector table error: file = t, offset = 0, length = 16\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Detected corruption of"), std::string::npos);
}

// Calls the handler directly with an empty table instead of damaging the archive, so a filled
// table can only come from the second read.
TEST_F(ErrorHandlerTest, UnreadableSectorTableOfAStreamedArchiveIsFetchedAgain) {
  // Raw chunk size 0: the repair-on-demand handler marks the section and reads it again.
  Blob content = Pattern(3 * 4096, 2);
  SectorOptions o;
  Blob stored = BuildSectored(content, o);
  Image image = BuildOneFileArchive("t", stored, uint32_t(stored.size()), uint32_t(content.size()),
                                    KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED);
  HKARCHIVE a = Open(image);
  RecordingStorage storage;
  RegisterStorageQuery(&storage);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "t", 0, &h), 1);
  // Builds the repair handler over the one the file was opened with, so that GetErrorHandler
  // returns it below. The old handler's destructor does not run.
  auto* handler = new (h->file->errorHandler) VxpRepairOnDemandErrorHandler;  // same size, no state
  (void)handler;
  uint32_t table[6] = {};
  EXPECT_TRUE(GetErrorHandler(h->file)->HandleInitSectorTableError(h->file, table, 0, 24));
  // The six table entries take 24 bytes and must equal the first 24 stored bytes of the file,
  // because the table stands at the front of the stored data.
  EXPECT_EQ(memcmp(table, stored.data(), 24), 0);
  ASSERT_EQ(storage.marks.size(), 1u);
  // The handler was given offset 0 within the file, but the mark must use the position in the
  // archive file, so the file's own position is added.
  EXPECT_EQ(storage.marks[0].first, image.layout.filePositions[0]);
  KFileCloseFile(h);
  std::string log = Log();
  EXPECT_NE(log.find("Successfully made remote the section: file = "), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully re-read the bad section: file = "), std::string::npos);
}

HKARCHIVE g_removedFrom = 0;
std::string g_removedName;
// Reports success without removing anything and notes what it was asked to delete. The entry stays
// in the archive, which is what lets the reload in the test below find it.
bool FakeRemove(Archive*, HKARCHIVE found, const char* name) {
  g_removedFrom = found;
  g_removedName = name;
  return true;
}

// Calls RepairCacheFile on a plain archive, on a cache archive, and on a WAV file in a cache
// archive. The archive flag 0x10000 is what makes it count as a cache.
TEST_F(ErrorHandlerTest, CacheFileRepairDeletesOnlyInCacheArchives) {
  ToolkitArchive spec;
  spec.files.push_back(File("sound\\Hit.WAV", "RIFF...."));
  spec.files.push_back(File("data.txt", "0123456789"));
  HKARCHIVE a = Open(spec);
  ASSERT_NE(a, 0u);
  SetArchiveEntryRemover(FakeRemove);
  // A plain archive (not a cache): nothing is removed.
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.txt", 0, &h), 1);
  VxpRepairOnDemandErrorHandler handler;
  uint8_t buffer[10];
  // Cleared first, so that an empty name after the call proves the remover was not called.
  g_removedName.clear();
  EXPECT_FALSE(handler.RepairCacheFile(h->file, buffer, 0, 10));
  EXPECT_TRUE(g_removedName.empty());
  EXPECT_TRUE(HasReport("RepairCacheFile - not a cache archive, "));
  // A cache archive: the file is removed and loaded again (the stand-in
  // remover keeps the entry, so it is found again in the archive).
  h->file->archive->flags |= 0x10000;
  // Reads 5 bytes from offset 2 of "0123456789", so the buffer must start with "23456". This shows
  // that the reload honours the requested range and doesn't just read from the start.
  EXPECT_TRUE(handler.RepairCacheFile(h->file, buffer, 2, 5));
  EXPECT_EQ(g_removedName, "data.txt");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "23456");
  KFileCloseFile(h);
  // A WAV file is removed and not loaded again.
  ASSERT_EQ(KFileOpenFile(a, "sound\\Hit.WAV", 0, &h), 1);
  // False here does not mean that nothing happened: the file was deleted, but the buffer was not
  // filled, so the caller must still treat the read as failed.
  EXPECT_FALSE(handler.RepairCacheFile(h->file, buffer, 0, 4));
  EXPECT_EQ(g_removedName, "sound\\Hit.WAV");
  // Takes the cache flag off again, so the file and the archive are closed as the plain archive
  // that was opened.
  h->file->archive->flags &= ~0x10000u;
  KFileCloseFile(h);
  std::string log = Log();
  EXPECT_NE(log.find("Successfully deleted "), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully reloaded "), std::string::npos);
  EXPECT_NE(log.find("Deleted and skipped reloading cached WAV file "), std::string::npos);
}

}  // namespace
}  // namespace kobtest::vexpak
