// The MD5 block validation layer: request classes, validated reads of every
// class through an archive with raw chunks, a mismatch with and without an
// error handler, a repair that fetches the block again, and the write path
// (MD5s behind the data, zero gaps).
#include "archive/MD5BlockLayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "archive/Repair.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveTestSupport.h"
#include "archive/tests/ReadTestSupport.h"
#include "core/ChannelLog.h"
#include "core/File.h"

namespace kobtest::vexpak {
namespace {

using namespace Kobrinth::Vexpak;
using System_Vexpak::MD5BlockState;
namespace MD5Layer = System_Vexpak::MD5BlockLayer;

constexpr uint32_t B = 64;

TEST(MD5BlockClassTest, Classes) {
  MD5BlockState s;
  // 645 bytes of data in 11 blocks: ten full ones and a last one of 5 bytes.
  s.blockSize = B;
  s.size = 10 * B + 5;
  s.blockCount = 11;
  struct Row {
    int64_t r;
    uint32_t n;
    // The expected class: 0 for the whole data, 1 for a range inside one block, 2 for a range over
    // several blocks, -1 for a range that is refused.
    int klass;
    uint8_t head, tail, last;
  } rows[] = {
      {0, 10 * B + 5, 0, 0, 0, 0},           // the whole data
      {10 * B + 2, 3, 1, 1, 0, 1},           // the last 3 bytes: in the short last block
      {3 * B - 10, 2 * B + 20, 2, 1, 1, 0},  // block 3 to block 5
      {B, B, 1, 0, 0, 0},                    // one whole block
      {B, 2 * B, 2, 0, 0, 0},                // two whole blocks
      {5, 10 * B, 2, 1, 0, 1},               // to the end
      {-1, 1, -1, 0, 0, 0},
      {10 * B + 6, 1, -1, 0, 0, 0},  // beyond S
  };
  // The third row runs from byte 182 to byte 330, that is from byte 54 of block 2 to byte 10 of
  // block 5, so both ends are partial. A range that stops exactly at the end of the data, such as
  // 5 + 640 = 645, has no partial tail although it ends inside a full block's length; touchesLast
  // marks it instead.
  for (const Row& row : rows) {
    EXPECT_EQ(MD5Layer::Classify(&s, row.r, row.n), row.klass) << row.r;
    // A refused range has no blocks, and for the whole data the class says enough, so the partial
    // flags are compared only for classes 1 and 2.
    if (row.klass < 0) continue;
    if (row.klass == 0) continue;
    EXPECT_EQ(s.headPartial, row.head) << row.r;
    EXPECT_EQ(s.tailPartial, row.tail) << row.r;
    EXPECT_EQ(s.touchesLast, row.last) << row.r;
  }
}

// A storage stand-in: every stream is streamed and writable; marking a range
// remote "downloads" it again by writing the good bytes back into the file.
class FakeStorage : public StorageQuery {
 public:
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return writable; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) override {
    // Recorded before anything else, so marks also shows requests that are turned down or fetch
    // nothing.
    marks.emplace_back(offset, size);
    // Without a good image, or with refetch off, the bytes on disk stay as they are and only the
    // answer is given.
    if (!refetch || good.empty()) return accept;
    // The archive is open for reading only: fetch "again" through a second handle.
    std::fstream out(stream->path, std::ios::in | std::ios::out | std::ios::binary);
    // Offsets count from the start of the archive, and good is an image of the whole archive, so
    // one offset serves both. The length is cut at the end of the image.
    out.seekp(std::streamoff(offset));
    out.write(reinterpret_cast<const char*>(good.data() + offset),
              std::streamsize(std::min<uint64_t>(size, good.size() - offset)));
    return accept;
  }
  bool writable = true;
  bool accept = true;
  bool refetch = true;
  Blob good;
  // Offset and size of each request, in the order of the calls.
  std::vector<std::pair<uint64_t, uint64_t>> marks;
};

class MD5BlockTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    KFileSetRepairDisabled(false);
    // Sends the log of channel 0 to the test's own folder, where RepairLogText reads it back. The
    // folder is handed over as the address of the characters in dir_, and TearDown sets it back to
    // 0.
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(dir_.c_str()));
  }
  void TearDown() override {
    // The storage objects are locals of the test bodies and are gone by now, so the registration
    // has to be dropped before the base class tears down the archives.
    RegisterStorageQuery(nullptr);
    KFileSetRepairDisabled(false);
    ArchiveTest::TearDown();
    Kobrinth::Log::CloseAllFiles();
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, 0);
  }
  // An archive of format 3 with raw chunks of B bytes and one stored file
  // of S bytes followed by its MD5 table.
  HKARCHIVE Make(size_t S, bool openForWrite = false) {
    content_ = Pattern(S, 4);
    ToolkitArchive a;
    a.version = 3;
    a.rawChunkSize = B;
    ToolkitFile f;
    f.name = "data.bin";
    // The file is packed together with its table of one 16-byte digest per block, so that the
    // table ends up directly behind the data.
    f.data = WithMD5Table(content_, B);
    a.files.push_back(f);
    image_ = BuildArchive(a);
    // Cuts the entry's sizes back to S. The digests stay in the archive but no longer belong to
    // the file's content.
    SetBlock(image_, 0, uint32_t(S), uint32_t(S), KFILE_BLOCK_IN_USE);
    // Offset of the file's first byte within the archive file; Corrupt and the expected marks
    // build on it.
    position_ = image_.layout.base + image_.layout.filePositions[0];
    // Taken after the entry was changed, so it matches the archive on disk byte for byte until
    // Corrupt is called.
    good_ = image_.Flat();
    return Open(image_, openForWrite ? 0x10 : 0);
  }
  void Corrupt(size_t offsetInFile) {
    // Works on a copy, so image_ stays intact. Each call writes the whole archive anew with a
    // single flipped bit; a second call would therefore undo the first.
    Blob bytes = image_.Flat();
    bytes[position_ + offsetInFile] ^= 0x40;
    std::ofstream(Path("a.vxp"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string RepairLogText() { return ReadRepairLog(dir_); }
  // Counts the reports that contain the text, not how often it occurs within one.
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& r : Core::GetErrorReports())
      if (r.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  Blob content_, good_;
  Image image_;
  uint64_t position_ = 0;
};

TEST_F(MD5BlockTest, ValidatedReadsOfEveryClass) {
  const size_t S = 10 * B + 5;
  HKARCHIVE a = Make(S);
  ASSERT_NE(a, 0u);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  auto* handler = dynamic_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler);
  ASSERT_NE(handler, nullptr);
  // The handler reads from the validation view and not from the archive directly. Without this
  // check the reads below could succeed with no digest ever compared.
  ASSERT_NE(System_Vexpak::GetMD5BlockState(handler->source), nullptr) << "the validation view is the source";
  struct R {
    // Covers the whole data, the short last block, partial heads and tails, one exact block, a
    // range that stops at the end, and a single byte.
    uint64_t r, n;
  } ranges[] = {{0, S}, {10 * B + 2, 3}, {3 * B - 10, 2 * B + 20}, {B, B}, {5, 10 * B}, {0, 1}, {7, 2 * B}};
  for (const R& range : ranges) {
    Blob out(range.n);
    uint32_t got = 0;
    KFileSetFilePosition(h, range.r);
    ASSERT_TRUE(KFileReadFile(h, out.data(), uint32_t(range.n), &got)) << range.r;
    ASSERT_EQ(got, range.n);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content_.begin() + range.r)) << range.r;
  }
  KFileCloseFile(h);
}

TEST_F(MD5BlockTest, MismatchWithThePlainHandlerReportsThreeAttempts) {
  HKARCHIVE a = Make(10 * B + 5);
  // Byte 257 of the file lies in block 4, which covers bytes 256 to 319.
  Corrupt(4 * B + 1);
  KFileSetRepairDisabled(true);  // the view gets the plain handler
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  // Opening may have left reports of its own; only those of the read are to be counted.
  Core::ClearErrorReports();
  Blob out(10);
  uint32_t got = 0;
  KFileSetFilePosition(h, 4 * B);
  EXPECT_FALSE(KFileReadFileAt(h, out.data(), 4 * B, 10, &got));
  // The numbers in the report are the block, its size and the attempt, which runs from 1 to 3.
  // After the third attempt the handler gives up and the read fails with the byte offset of the
  // block, 4 * 64 = 256.
  EXPECT_EQ(Count("ValidateBlock - ValidateBlock fail 4 64 "), 3);
  EXPECT_TRUE(HasReport("ValidateBlock - ValidateBlock fail 4 64 1 0"));
  EXPECT_TRUE(HasReport("ValidateBlock - ValidateBlock fail 4 64 3 0"));
  EXPECT_TRUE(HasReport("'HandleMD5BlockError' error handler disabled for '"));
  EXPECT_TRUE(HasReport("ValidateRead - InitializeMD5Buffer fail 1 256"));
  // Blocks that are intact still read.
  EXPECT_TRUE(KFileReadFileAt(h, out.data(), 0, 10, &got));
  KFileCloseFile(h);
}

TEST_F(MD5BlockTest, MismatchWithoutAHandlerFailsAtOnce) {
  HKARCHIVE a = Make(10 * B + 5);
  Corrupt(2 * B);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  FileObject* view = dynamic_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->source;
  delete view->errorHandler;
  // The view still owns the field when the file is closed, so the pointer to the deleted handler
  // must not stay in it.
  view->errorHandler = nullptr;
  Core::ClearErrorReports();
  Blob out(10);
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFileAt(h, out.data(), 2 * B, 10, &got));
  // With no handler there is nobody to ask for another attempt, so the read fails at offset 2 * 64
  // = 128 without a single block report.
  EXPECT_EQ(Count("ValidateBlock fail"), 0);
  EXPECT_TRUE(HasReport("ValidateRead - InitializeMD5Buffer fail 1 128"));
  KFileCloseFile(h);
}

TEST_F(MD5BlockTest, RepairOnDemandFetchesTheBlockAndItsDigestAgain) {
  HKARCHIVE a = Make(10 * B + 5);
  Corrupt(3 * B + 7);
  FakeStorage storage;
  // The whole intact archive, so that a fetch restores the digest as well as the data.
  storage.good = good_;
  RegisterStorageQuery(&storage);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  ASSERT_NE(dynamic_cast<VxpRepairOnDemandErrorHandler*>(
                dynamic_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->source->errorHandler),
            nullptr);
  // The read covers bytes 133 to 325, blocks 2 to 5, so the bad block 3 lies in its middle and the
  // repair happens within a larger read.
  Blob out(3 * B);
  uint32_t got = 0;
  ASSERT_TRUE(KFileReadFileAt(h, out.data(), 2 * B + 5, 3 * B, &got));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), content_.begin() + 2 * B + 5));
  ASSERT_EQ(storage.marks.size(), 2u);
  // The whole block is fetched, not just the bad byte: 64 bytes from offset 192 of the file.
  EXPECT_EQ(storage.marks[0], std::make_pair(position_ + 3 * B, uint64_t(B)));
  // The second request is for the digest of block 3. The table begins behind the 645 bytes of
  // data, and three digests of 16 bytes come before it.
  EXPECT_EQ(storage.marks[1], std::make_pair(position_ + 10 * B + 5 + 3 * 16, uint64_t(16)));
  KFileCloseFile(h);
  std::string log = RepairLogText();
  const char* order[] = {"Detected corruption in ", "Succeeded to mark data (file = ", "Succeeded to re-read data (",
                         "Succeeded to mark data (file = ", "Succeeded to re-read MD5 ("};
  // The search resumes behind the previous hit, so the lines must appear in this order, and the
  // two equal "mark data" lines have to be two separate ones.
  size_t at = 0;
  for (const char* line : order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + 1;
  }
  EXPECT_NE(log.find("for MD5 block #3, amount = 64\n"), std::string::npos) << log;
}

// Large reads check their digests on several processors at once: a whole
// read and a read from the middle come back intact, and a bad block among
// thousands is still found, reported and repaired like a lone one.
TEST_F(MD5BlockTest, LargeReadsCheckEveryBlock) {
  const uint64_t blocks = 20000;
  const size_t S = blocks * B + 5;
  // Block 9000 lies inside a read that starts and ends within a block, from block 100 to block
  // 12100. Block 19999 is the last full one; block 20000 holds the final 5 bytes.
  struct Row {
    int64_t corrupt;  // block, -1 for none
    uint64_t r, n;
    bool repair;
  } rows[] = {
      {-1, 0, S, false},    {-1, 3 * B + 1, 15000 * B, false},
      {17000, 0, S, true},  {9000, 100 * B + 9, 12000 * B, true},
      {19999, 0, S, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "corrupt " << row.corrupt << " read " << row.r << "+" << row.n);
    HKARCHIVE a = Make(S);
    ASSERT_NE(a, 0u);
    if (row.corrupt >= 0) Corrupt(static_cast<size_t>(row.corrupt) * B + 3);
    FakeStorage storage;
    storage.good = good_;
    if (row.repair) RegisterStorageQuery(&storage);
    // Rows without repair get the plain handler, which tries three times and fails; the others get
    // the one that fetches the block again.
    KFileSetRepairDisabled(!row.repair);
    HKFILE h = nullptr;
    ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
    Core::ClearErrorReports();
    Blob out(row.n);
    uint32_t got = 0;
    const bool ok = KFileReadFileAt(h, out.data(), row.r, uint32_t(row.n), &got);
    const std::string failed = "ValidateBlock - ValidateBlock fail " + std::to_string(row.corrupt) + " ";
    if (row.corrupt < 0 || row.repair) {
      ASSERT_TRUE(ok);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), content_.begin() + row.r));
      // A repaired block is reported once, for the mismatch that started the repair; after the
      // fetch the check passes.
      EXPECT_EQ(Count("ValidateBlock fail"), row.corrupt < 0 ? 0 : 1);
      if (row.repair) {
        ASSERT_FALSE(storage.marks.empty());
        EXPECT_EQ(storage.marks[0], std::make_pair(position_ + uint64_t(row.corrupt) * B, uint64_t(B)));
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(Count(failed), 3);
      EXPECT_EQ(Count("ValidateBlock fail"), 3) << "only the bad block is reported";
    }
    KFileCloseFile(h);
    // The storage object ends with this round of the loop, so it must be unregistered before that.
    RegisterStorageQuery(nullptr);
    KFileCloseArchive(a);
    Forget(a);
  }
}

TEST_F(MD5BlockTest, ATablePastTheEndIsRefusedWithoutRoomForIt) {
  // The entry claims 512 MiB: its MD5 table (128 MiB) would lie far past the file.
  HKARCHIVE a = Make(4 * B);
  // The entry claims 2^29 bytes, which makes 8388608 blocks with 16 bytes of digest each, although
  // the archive file itself stays small.
  SetBlock(image_, 0, 1u << 29, 1u << 29, KFILE_BLOCK_IN_USE);
  Forget(a);
  KFileCloseArchive(a);
  a = Open(image_, 0, "big.vxp");
  ASSERT_NE(a, 0u);
  HKFILE h = nullptr;
  // Opening succeeds; the table is wanted only by the first read, so the failure shows there.
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  Core::ClearErrorReports();
  Blob out(10);
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFileAt(h, out.data(), 0, 10, &got));
  EXPECT_TRUE(HasReport("ValidateRead - InitializeMD5Buffer fail 1 0"));
  FileObject* view = dynamic_cast<System_Vexpak::BasicIOHandler*>(h->file->dataHandler)->source;
  // The size of the table has to be checked against the file before memory is reserved, so a
  // refused table leaves the vector empty.
  EXPECT_TRUE(System_Vexpak::GetMD5BlockState(view)->table.empty());
  KFileCloseFile(h);
}

TEST_F(MD5BlockTest, ReadOnlyStorageIsNotRepaired) {
  HKARCHIVE a = Make(4 * B);
  Corrupt(B);
  FakeStorage storage;
  storage.writable = false;
  RegisterStorageQuery(&storage);
  HKFILE h = nullptr;
  ASSERT_EQ(KFileOpenFile(a, "data.bin", 0, &h), 1);
  Blob out(B);
  uint32_t got = 0;
  EXPECT_FALSE(KFileReadFileAt(h, out.data(), B, B, &got));
  // The storage is asked whether it is writable before a range is marked, so the refusal leaves no
  // request behind.
  EXPECT_TRUE(storage.marks.empty());
  KFileCloseFile(h);
}

// The write path on a bare validation view over a file on disk.
class MD5WriteTest : public ArchiveTest {
 protected:
  FileObject* OpenView(const std::string& path) {
    disk_ = OpenDiskFile(path.c_str(), 0x207, System_Vexpak::IO_LAYER_FILE);
    EXPECT_NE(disk_, nullptr);
    // Since the data starts out with a size of 0, each write extends it, and the view learns its
    // length from the writes alone.
    source_ = AllocateFileObject();  // entry: empty, so S = 0
    FileObject* view = nullptr;
    EXPECT_TRUE(System_Vexpak::OpenMD5BlockContext(source_, B, 0x4, &view));
    // Passes what the view writes on to the disk file, starting at offset 0, so the file holds the
    // data and the table with nothing in front.
    view->dataHandler = new System_Vexpak::BasicIOHandler(view, disk_->file, 0);
    // This is the reference that the tests give up: ReleaseFile returning 0 shows that it was the
    // last one and the view is closed.
    AddFileRef(view);
    return view;
  }
  void TearDown() override {
    // The view writes through disk_ until it is closed, so a test must release the view before
    // this point.
    KFileCloseFile(disk_);
    delete source_;
    ArchiveTest::TearDown();
  }
  // Sends the request straight into the view's IO stack, so the validation layer is tested without
  // the file functions above it. The cast is needed because reads and writes share one buffer
  // field, which is not const.
  static bool Write(FileObject* view, uint64_t offset, const Blob& data) {
    System_Vexpak::IORequest r;
    r.operation = System_Vexpak::IO_OP_WRITE;
    r.file = view;
    r.buffer = const_cast<uint8_t*>(data.data());
    r.offset = offset;
    r.count = uint32_t(data.size());
    return System_Vexpak::SendRequest(view->ioStack, &r);
  }
  Blob ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  HKFILE disk_ = nullptr;
  FileObject* source_ = nullptr;
};

TEST_F(MD5WriteTest, OnePieceLeavesOneDigestPerBlockBehindTheData) {
  std::string path = Path("w.bin");
  FileObject* view = OpenView(path);
  // 202 bytes: three full blocks and one of 10 bytes, so four digests, the last of them over the
  // short block only.
  Blob data = Pattern(3 * B + 10, 2);
  ASSERT_TRUE(Write(view, 0, data));
  // Before the close the digests are not yet required on disk, so the file must be read only after
  // this call.
  EXPECT_EQ(ReleaseFile(view), 0);  // close writes the table
  EXPECT_EQ(ReadAll(path), WithMD5Table(data, B));
}

TEST_F(MD5WriteTest, WritePastTheEndFillsTheGapWithZeros) {
  std::string path = Path("g.bin");
  FileObject* view = OpenView(path);
  Blob first = Pattern(10, 1), second = Pattern(20, 2);
  ASSERT_TRUE(Write(view, 0, first));
  // Begins at byte 197, so bytes 10 to 196 were never written: the rest of block 0, all of blocks
  // 1 and 2, and the first 5 bytes of block 3.
  ASSERT_TRUE(Write(view, 3 * B + 5, second));
  EXPECT_EQ(ReleaseFile(view), 0);
  Blob expected(3 * B + 25, 0);
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + 3 * B + 5);
  Blob file = ReadAll(path);
  // 217 bytes of data make four blocks, the last of 25 bytes, and each has its 16-byte place in
  // the table, 281 bytes in all.
  ASSERT_EQ(file.size(), expected.size() + 4 * 16);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
  Blob withTable = WithMD5Table(expected, B);
  const uint8_t* table = file.data() + expected.size();
  const uint8_t zero[16] = {};
  EXPECT_EQ(memcmp(table, withTable.data() + expected.size(), 16), 0);  // block 0: written in part
  // A block that lies wholly in the gap keeps a digest of 16 zero bytes, not the MD5 of 64 zeros.
  // That is why these two are compared with zero and not with withTable.
  EXPECT_EQ(memcmp(table + 16, zero, 16), 0);                           // blocks 1, 2: inside the gap
  EXPECT_EQ(memcmp(table + 32, zero, 16), 0);
  // The digest of block 3 covers 25 bytes: the 5 filled zeros and then the 20 bytes written.
  EXPECT_EQ(memcmp(table + 48, withTable.data() + expected.size() + 48, 16), 0);  // block 3: zero prefix + data
}

}  // namespace
}  // namespace kobtest::vexpak
