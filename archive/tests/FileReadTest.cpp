// Opening and reading files: lookup flags (disk only, disk first, deletion
// markers, the MD5 filter, an expected size), the end-of-file rules of
// KFileReadFile, short reads, the retry waits with an injected clock,
// KFileLoadFile, and creating and writing files on disk.
#include "archive/FileRead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "archive/DataHandler.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/Repair.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/ReadTestSupport.h"
#include "core/ChannelLog.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;

std::vector<uint32_t> g_waits;
void RecordWait(uint32_t ms) { g_waits.push_back(ms); }

class FileReadTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    KFileSetBasePath(dir_.c_str());
    g_waits.clear();
    SetRetrySleep(RecordWait);
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(dir_.c_str()));
  }
  void TearDown() override {
    SetRetrySleep(nullptr);
    RegisterStorageQuery(nullptr);
    KFileSetRepairDisabled(false);
    KFileSetReadRetryEnabled(true);
    ArchiveTest::TearDown();
    Kobrinth::Log::CloseAllFiles();
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, 0);
  }
  void WriteDisk(const std::string& name, const std::string& text) { std::ofstream(Path(name)) << text; }
  std::string ReadAll(HKFILE h) {
    std::string out(size_t(KFileGetFileSize(h)), '\0');
    uint32_t got = 0;
    KFileSetFilePosition(h, 0);
    if (!out.empty() && !KFileReadFile(h, out.data(), uint32_t(out.size()), &got)) return "<failed>";
    return out;
  }
  std::string Log() { return ReadRepairLog(dir_); }
};

TEST_F(FileReadTest, LookupFlags) {
  ToolkitArchive spec;
  spec.files.push_back(File("both.txt", "in archive"));
  spec.files.push_back(File("only.txt", "archive only"));
  ToolkitFile sized = File("md5.txt", "checked");
  sized.md5[0] = 0xAB;
  spec.files.push_back(sized);
  spec.attributeFlags = 4;  // the MD5s live in "(attributes)"
  HKARCHIVE a = Open(spec);
  ASSERT_NE(a, 0u);
  WriteDisk("both.txt", "on disk");
  HKFILE h = nullptr;
  // Flags 9: on disk only.
  EXPECT_EQ(KFileOpenFile(0, "both.txt", 9, &h), 2);
  EXPECT_EQ(ReadAll(h), "on disk");
  KFileCloseFile(h);
  KFileSetLastError(0);
  Core::ClearErrorReports();
  EXPECT_EQ(KFileOpenFile(0, "only.txt", 9, &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport("KFileOpenFileEx - only.txt"));
  // Flag 1 with an archive: the disk comes first.
  EXPECT_EQ(KFileOpenFile(a, "both.txt", 1, &h), 2);
  EXPECT_EQ(ReadAll(h), "on disk");
  KFileCloseFile(h);
  EXPECT_EQ(KFileOpenFile(a, "both.txt", 0, &h), 1);
  EXPECT_EQ(ReadAll(h), "in archive");
  EXPECT_EQ(KFileGetFileArchive(h), a);
  KFileCloseFile(h);
  // The MD5 filter and the expected stored size.
  uint8_t md5[16] = {0xAB};
  uint8_t other[16] = {0xCD};
  EXPECT_EQ(KFileOpenFileEx(a, "md5.txt", md5, 0, &h, nullptr, -1), 1);
  KFileCloseFile(h);
  EXPECT_EQ(KFileOpenFileEx(a, "md5.txt", other, 0, &h, nullptr, -1), 0);
  EXPECT_EQ(KFileOpenFileEx(a, "only.txt", nullptr, 0, &h, nullptr, 12), 1);
  KFileCloseFile(h);
  EXPECT_EQ(KFileOpenFileEx(a, "only.txt", nullptr, 0, &h, nullptr, 11), 0);
  // The entry index is not written back.
  uint32_t index = 77;
  EXPECT_EQ(KFileOpenFileEx(a, "only.txt", nullptr, 0, &h, &index, -1), 1);
  EXPECT_EQ(index, 77u);
  KFileCloseFile(h);
  EXPECT_TRUE(KFileCloseFile(nullptr));
}

TEST_F(FileReadTest, AccessorsReopenAndSignatures) {
  ToolkitArchive spec;
  spec.files.push_back(File("sig.txt", "signed"));
  HKARCHIVE a = Open(spec);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "sig.txt", 0, &h), 1);
  char name[4];
  EXPECT_TRUE(KFileGetFileNameCopy(h, name, sizeof name));
  EXPECT_STREQ(name, "sig");
  EXPECT_EQ(KFileGetFileSectorSize(h), 4096u);
  HKARCHIVE view = 0;
  EXPECT_TRUE(KFileGetFileViewArchive(h, &view));
  EXPECT_EQ(view, a);
  HKFILE again = nullptr;
  ASSERT_TRUE(KFileReopenFile(h, &again));
  EXPECT_EQ(ReadAll(again), "signed");
  KFileCloseFile(again);
  std::vector<uint32_t> bad;
  EXPECT_FALSE(KFileGetBadSectors(h, &bad));  // only the standalone handler keeps a list
  EXPECT_TRUE(KFileCloseFileReleasingBuffers(h));
  uint8_t md5[16] = {1, 2, 3};
  EXPECT_FALSE(KFileGetSignatureFlag("sig.txt"));
  EXPECT_TRUE(SetFileSignature("sig.txt", md5));
  EXPECT_TRUE(KFileGetSignatureFlag("sig.txt"));
  KFileClearFileSignatures();
  EXPECT_FALSE(KFileGetSignatureFlag("sig.txt"));
  EXPECT_FALSE(SetFileSignature("missing.txt", md5));
  EXPECT_TRUE(HasReport("SetFileSignature - GetFileBlockEntry returns 0"));
}

TEST_F(FileReadTest, DeletionMarkerMasksLaterArchives) {
  ToolkitArchive first;
  ToolkitFile marker = File("gone.txt", "");
  marker.extraFlags = KFILE_BLOCK_DELETION_MARK;
  first.files.push_back(marker);
  ToolkitArchive second;
  second.files.push_back(File("gone.txt", "still here"));
  ASSERT_NE(Open(BuildArchive(first), 0, "first.vxp"), 0u);
  HKARCHIVE b = Open(BuildArchive(second), 0, "second.vxp");
  ASSERT_NE(b, 0u);
  HKFILE h = nullptr;
  EXPECT_EQ(KFileOpenFile(0, "gone.txt", 0, &h), 0);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KFileOpenFile(b, "gone.txt", 0, &h), 1);
  KFileCloseFile(h);
  // Searching after the last archive finds nothing.
  EXPECT_EQ(KFileOpenFile(b, "gone.txt", 0x1000, &h), 0);
}

TEST_F(FileReadTest, EndOfFileRulesAndPointer) {
  WriteDisk("ten.txt", "0123456789");
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(0, "ten.txt", 9, &h), 2);
  char buffer[16];
  uint32_t got = 5;
  EXPECT_TRUE(KFileReadFile(h, buffer, 4, &got));
  EXPECT_EQ(KFileGetFilePointer(h), 4);
  EXPECT_EQ(KFileSetFilePointer(h, -100, 1), 0u);  // before the start: 0
  EXPECT_EQ(KFileSetFilePointer(h, -3, 2), 7u);
  EXPECT_TRUE(KFileReadFile(h, buffer, 10, &got));  // a short read at the end succeeds
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_END_OF_FILE);
  KFileSetLastError(0);
  EXPECT_TRUE(KFileReadFile(h, buffer, 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_END_OF_FILE);
  EXPECT_FALSE(KFileReadFile(h, buffer, 1, nullptr));
  KFileCloseFile(h);
}

TEST_F(FileReadTest, RetryWaitsWhileRepairSucceeds) {
  class Marking : public StorageQuery {
   public:
    bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
    bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return true; }
    bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override {
      ++marks;
      return true;
    }
    int marks = 0;
  } storage;
  ToolkitArchive spec;
  spec.files.push_back(File("broken.txt", "0123456789"));
  HKARCHIVE a = Open(spec);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "broken.txt", 0, &h), 1);
  h->file->entry.position = 1 << 20;  // past the end of the archive file
  static_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->RefreshDataOffset();
  RegisterStorageQuery(&storage);
  char buffer[10];
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFile(h, buffer, 10, &got));
  EXPECT_EQ(g_waits, (std::vector<uint32_t>{100, 200, 500, 1000, 1000}));
  EXPECT_EQ(storage.marks, 5);
  EXPECT_EQ(h->file->repaired, 1);
  EXPECT_EQ(KFileGetFilePointer(h), 0);  // a failed read leaves the position
  EXPECT_TRUE(HasReport("KFileReadFile - broken.txt - "));
  KFileCloseFile(h);
  EXPECT_NE(Log().find("Repair of broken.txt: success, 1048576, 10\n"), std::string::npos) << Log();
}

TEST_F(FileReadTest, WithoutRepairOneExtraReadOnlyWhenRetryIsOn) {
  ToolkitArchive spec;
  spec.files.push_back(File("broken.txt", "0123456789"));
  HKARCHIVE a = Open(spec);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "broken.txt", 0, &h), 1);
  h->file->entry.position = 1 << 20;
  static_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->RefreshDataOffset();
  char buffer[10];
  uint32_t got = 0;
  for (bool retry : {true, false}) {
    KFileSetRepairDisabled(true);
    KFileSetReadRetryEnabled(retry);
    Core::ClearErrorReports();
    EXPECT_FALSE(KFileReadFile(h, buffer, 10, &got));
    int reads = 0;
    for (const auto& r : Core::GetErrorReports())
      if (r.text.find("ReadData - PerformRead error") != std::string::npos) ++reads;
    EXPECT_EQ(reads, retry ? 2 : 1);
    EXPECT_TRUE(g_waits.empty());
  }
  // An incomplete patch chain fails at once with its log line.
  KFileSetRepairDisabled(false);
  h->file->patchChainComplete = 0;
  EXPECT_FALSE(CheckPatchChain(h));
  EXPECT_NE(Log().find("Repair of broken.txt: failed due to incomplete patch chain.\n"), std::string::npos);
  // A plain archive is not a cache: a failed repair does not purge the file.
  h->file->patchChainComplete = 1;
  EXPECT_FALSE(CheckPatchChain(h));
  EXPECT_EQ(Log().find("Cache Purge of"), std::string::npos);
  KFileCloseFile(h);
}

TEST_F(FileReadTest, ShortReadInsideTheFileIsAFailure) {
  // A stored file whose bytes are cut off by the end of the archive file.
  ToolkitArchive spec;
  spec.files.push_back(File("cut.txt", std::string(100, 'c')));
  Image image = BuildArchive(spec);
  HKARCHIVE a = Open(image);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "cut.txt", 0, &h), 1);
  h->file->entry.position = image.size - 40;  // only 40 bytes remain in the file
  static_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->RefreshDataOffset();
  KFileSetRepairDisabled(true);
  char buffer[100];
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFile(h, buffer, 100, &got));
  EXPECT_EQ(got, 0u);
  KFileCloseFile(h);
}

TEST_F(FileReadTest, LoadFile) {
  ToolkitArchive spec;
  spec.files.push_back(File("ten.txt", "0123456789"));
  HKARCHIVE a = Open(spec);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(KFileLoadFile(a, "ten.txt", &buffer, &size, 4, 0));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(memcmp(buffer, "0123456789\0\0\0\0", 14), 0);
  EXPECT_TRUE(KFileUnloadFile(buffer));
  EXPECT_TRUE(KFileUnloadFile(nullptr));
  EXPECT_FALSE(KFileLoadFile(a, "missing.txt", &buffer, &size, 0, 0));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileReadTest, LoadFileRefusesWhatDoesNotFit) {
  // An entry that claims more bytes than 32 bits hold together with the extra bytes.
  Image image = BuildOneFileArchive("big.txt", Bytes("x"), 0xFFFFFFF0u, 0xFFFFFFF0u, KFILE_BLOCK_IN_USE);
  HKARCHIVE a = Open(image);
  void* buffer = reinterpret_cast<void*>(1);
  uint32_t size = 5;
  EXPECT_FALSE(KFileLoadFile(a, "big.txt", &buffer, &size, 100, 0));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileReadTest, LoadFileFailsUnlessTheWholeSizeWasRead) {
  // An entry that claims 1 MiB whose bytes are not in the archive file.
  Image image = BuildOneFileArchive("claims.txt", Bytes("x"), 1u << 20, 1u << 20, KFILE_BLOCK_IN_USE);
  HKARCHIVE a = Open(image);
  KFileSetRepairDisabled(true);
  void* buffer = reinterpret_cast<void*>(1);
  uint32_t size = 5;
  EXPECT_FALSE(KFileLoadFile(a, "claims.txt", &buffer, &size, 0, 0));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileReadTest, LoadFileLargerThanTheFirstPieceGrowsToTheWholeFile) {
  // Past the first buffer the load grows as it reads; every byte and the
  // zeroed extra bytes must still be there.
  const Blob content = Pattern((20u << 20) + 17);
  for (bool onePiece : {false, true}) {
    SCOPED_TRACE(onePiece ? "compressed in one piece" : "stored");
    ToolkitArchive spec;
    ToolkitFile f = File("large.bin", std::string(content.begin(), content.end()));
    f.compressOnePiece = onePiece;
    spec.files.push_back(f);
    HKARCHIVE a = Open(BuildArchive(spec), 0, onePiece ? "large1.vxp" : "large0.vxp");
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(a, "large.bin", &buffer, &size, 3, 0));
    ASSERT_EQ(size, content.size());
    EXPECT_EQ(memcmp(buffer, content.data(), content.size()), 0);
    EXPECT_EQ(memcmp(static_cast<uint8_t*>(buffer) + size, "\0\0\0", 3), 0);
    KFileUnloadFile(buffer);
  }
}

// The highest virtual size of this process so far (VmPeak), in KiB.
uint64_t PeakVirtualKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7));
  return 0;
}

TEST_F(FileReadTest, LoadFileOfADeclaredTwoGigabytesAllocatesOnlyWhatArrives) {
  // A small archive whose block table declares a 2 GiB file: nothing close
  // to the declared size may be allocated before the bytes are there, and
  // the load fails as a short read does.
  struct Case {
    const char* name;
    uint32_t storedSize;
    uint32_t flags;
  } cases[] = {
      {"stored", 0x80000000u, KFILE_BLOCK_IN_USE},
      {"stored, small stored size", 16, KFILE_BLOCK_IN_USE},
      {"compressed", 0x80000000u, KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED},
      {"compressed in one piece", 0x80000000u, KFILE_BLOCK_IN_USE | KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE},
  };
  KFileSetRepairDisabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = BuildOneFileArchive("declares-2gib.bin", Pattern(1200), c.storedSize, 0x80000000u, c.flags);
    HKARCHIVE a = Open(image, 0, std::string("declares-") + std::to_string(&c - cases) + ".vxp");
    const uint64_t before = PeakVirtualKiB();
    void* buffer = reinterpret_cast<void*>(1);
    uint32_t size = 5;
    EXPECT_FALSE(KFileLoadFile(a, "declares-2gib.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(KFileGetLastError(), 0u);
    // Far below the declared 2 GiB (the first piece is a few MiB).
    EXPECT_LT(PeakVirtualKiB() - before, 256u * 1024u) << "KiB of new address space";
  }
}

TEST_F(FileReadTest, CreateAndWriteOnDisk) {
  HKFILE h = nullptr;
  ASSERT_TRUE(KFileCreateFile(0, "out\\sub\\new.bin", 5, 3, &h));
  ASSERT_TRUE(KFileWriteFile(h, "hello", 5));
  EXPECT_EQ(KFileGetFilePointer(h), 5);
  ASSERT_TRUE(KFileWriteFile(h, "!", 1));
  KFileCloseFile(h);
  std::ifstream in(Path("out/sub/new.bin"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello!");
  // Flag 0x1 replaces; without it an existing file fails.
  EXPECT_FALSE(KFileCreateFile(0, "out/sub/new.bin", 1, 2, &h));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
  ASSERT_TRUE(KFileCreateFile(0, "out/sub/new.bin", 1, 3, &h));
  ASSERT_TRUE(KFileWriteFile(h, "x", 1));
  KFileCloseFile(h);
  EXPECT_EQ(KFileGetFileSize(nullptr), UINT64_MAX);
  HKFILE r = nullptr;
  ASSERT_EQ(KFileOpenFile(0, "out/sub/new.bin", 9, &r), 2);
  EXPECT_EQ(ReadAll(r), "x");
  KFileCloseFile(r);
  // Names with line breaks are refused.
  EXPECT_FALSE(KFileCreateFile(0, "bad\nname", 1, 3, &h));
  // Removal on disk needs flag 0x8 without an archive.
  EXPECT_EQ(KFileRemoveFile(0, "out/sub/new.bin", 1), 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KFileRemoveFile(0, "out/sub/new.bin", 9), 2u);
  EXPECT_EQ(KFileRemoveFile(0, "out/sub/new.bin", 9), 0u);
  EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
  // An archive opened for reading only takes no new files.
  ToolkitArchive spec;
  spec.files.push_back(File("a", "b"));
  HKARCHIVE a = Open(spec);
  EXPECT_FALSE(KFileCreateFile(a, "new", 1, 0, &h));
  EXPECT_NE(KFileGetLastError(), 0u);
}

}  // namespace
}  // namespace kobtest::vexpak
