// The base layers (file, archive, base offset, metadata, default) and the
// memory and locking layers, driven through built stacks.
#include "archive/BaseLayers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/FileObject.h"
#include "archive/GlobalState.h"
#include "archive/IOHandler.h"
#include "archive/IOStackManager.h"
#include "archive/MemoryLayer.h"
#include "archive/RangeRead.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace System_Vexpak;
using Kobrinth::Vexpak::FileObject;

// Drives layered I/O stacks by sending them requests, and checks what each layer answers or passes
// on. A stack is picked by a mask of layers and stored in the FileObject; an open request must
// come first, and a close ends the use. Send wraps the other operations: offset and count go in
// with the request, and the layers write their results into the same fields, which are copied out
// even when the request fails. The archive layer gets fake data and error handlers through a
// factory, so its calls, their order and its reference counting can be observed without a real
// archive.
bool Send(FileObject& f, uint32_t op, uint64_t offset = 0, uint8_t* buffer = nullptr, uint32_t count = 0,
          uint32_t* countOut = nullptr, uint64_t* offsetOut = nullptr) {
  IORequest r;
  r.operation = op;
  r.file = &f;
  r.offset = offset;
  r.buffer = buffer;
  r.count = count;
  bool ok = SendRequest(f.ioStack, &r);
  if (countOut) *countOut = r.count;
  if (offsetOut) *offsetOut = r.offset;
  return ok;
}

// The memory layer takes the caller's MemoryBuffer through the request's byte pointer, hence the
// cast. With null it makes a buffer of its own, which starts at 32768 bytes.
bool OpenMemory(FileObject& f, uint32_t mask, Kobrinth::Vexpak::MemoryBuffer* given = nullptr) {
  f.ioStack = IOStackManager::GetStack(mask);
  IORequest r;
  r.operation = IO_OP_OPEN;
  r.file = &f;
  r.buffer = reinterpret_cast<uint8_t*>(given);
  return SendRequest(f.ioStack, &r);
}

TEST(BaseLayersTest, MemoryFileOwnBufferGrowsAndBoundsReads) {
  FileObject f;
  ASSERT_TRUE(OpenMemory(f, IO_LAYER_MEMORY));
  uint64_t size = 0;
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 32768u);
  uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Starts 8 bytes before the end of the 32768 and runs to 32770, so the buffer must grow, but the
  // reported size must not be rounded up.
  ASSERT_TRUE(Send(f, IO_OP_WRITE, 32760, data, 10));
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 32770u) << "the file ends exactly with the write's last byte";
  uint8_t back[20] = {};
  uint32_t got = 0;
  ASSERT_TRUE(Send(f, IO_OP_READ, 32760, back, 20, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(memcmp(back, data, 10), 0);
  // Reading exactly at the end, 32770, succeeds with 0 bytes; one byte further is an error.
  ASSERT_TRUE(Send(f, IO_OP_READ, 32770, back, 20, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(Send(f, IO_OP_READ, 32771, back, 20, &got));
  // 0xFFFFFFF0 + 0x20 is 0x100000010, which a 32-bit sum would wrap to 0x10. The source array has
  // only 10 bytes, so the refusal must come before any copying.
  EXPECT_FALSE(Send(f, IO_OP_WRITE, 0xFFFFFFF0ull, data, 0x20)) << "past 32 bits";
  EXPECT_FALSE(Send(f, IO_OP_SET_SIZE, 0x100000000ull));
  ASSERT_TRUE(Send(f, IO_OP_SET_SIZE, 4));
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(Send(f, IO_OP_FLUSH));
  EXPECT_FALSE(Send(f, IO_OP_SET_POSITION)) << "answered by the default layer";
  EXPECT_TRUE(Send(f, IO_OP_CLOSE));
}

TEST(BaseLayersTest, MemoryFileOverTheCallersBuffer) {
  Kobrinth::Vexpak::MemoryBuffer given;
  FileObject f;
  ASSERT_TRUE(OpenMemory(f, IO_LAYER_MEMORY | IO_LAYER_NO_BASE_OFFSET, &given));
  uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(Send(f, IO_OP_WRITE, 3, hello, 5));
  ASSERT_TRUE(Send(f, IO_OP_CLOSE));
  // A caller's buffer starts empty, so its size is just where the write ended, 3 + 5. The 3 bytes
  // skipped at the front must read as zero.
  ASSERT_EQ(given.size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(given.bytes), 8), std::string("\0\0\0hello", 8));
  // Closing the file does not free a buffer the caller gave; it stays the caller's and is released
  // with free.
  free(given.bytes);
}

TEST(BaseLayersTest, BaseOffsetShiftsReadsWritesAndSize) {
  FileObject f;
  f.baseOffset = 100;
  ASSERT_TRUE(OpenMemory(f, IO_LAYER_MEMORY));
  uint8_t x = 0x5A;
  ASSERT_TRUE(Send(f, IO_OP_WRITE, 0, &x, 1));
  // With the base offset cleared, positions are absolute, so the byte written at 0 must be found
  // at 100. Setting it again takes the same 100 off the reported size.
  f.baseOffset = 0;
  uint8_t y = 0;
  uint32_t got = 0;
  ASSERT_TRUE(Send(f, IO_OP_READ, 100, &y, 1, &got));
  EXPECT_EQ(y, 0x5A);
  f.baseOffset = 100;
  uint64_t size = 0;
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 32768u - 100);
  EXPECT_TRUE(Send(f, IO_OP_CLOSE));
}

TEST(BaseLayersTest, LockingLayerSerialisesOneFile) {
  FileObject f;
  ASSERT_TRUE(OpenMemory(f, IO_LAYER_MEMORY | IO_LAYER_LOCKING));
  ASSERT_NE(f.lock, nullptr);
  // Drops the initial 32768 bytes, so the final size comes from the writes alone. The 51200 bytes
  // written also force the buffer to grow while other threads use it.
  ASSERT_TRUE(Send(f, IO_OP_SET_SIZE, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      uint8_t block[64];
      memset(block, 'a' + t, sizeof block);
      // Thread t owns blocks t, t + 4, t + 8 and so on, so the four threads together fill blocks 0
      // to 799 with no overlap. A wrong letter or size then means that two requests disturbed each
      // other.
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(Send(f, IO_OP_WRITE, uint64_t(i * 4 + t) * 64, block, 64));
    });
  for (auto& th : threads) th.join();
  uint64_t size = 0;
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 800u * 64);
  // A step of 37 leaves remainder 1 when divided by 4, so the samples go through the blocks of all
  // four threads in turn.
  for (int i = 0; i < 800; i += 37) {
    uint8_t b = 0;
    uint32_t got = 0;
    ASSERT_TRUE(Send(f, IO_OP_READ, uint64_t(i) * 64 + 5, &b, 1, &got));
    EXPECT_EQ(b, 'a' + i % 4);
  }
  EXPECT_TRUE(Send(f, IO_OP_CLOSE));
  EXPECT_EQ(f.lock, nullptr);
}

TEST(BaseLayersTest, FileLayerOverTheCoreFileApi) {
  std::string dir = kobtest::MakeTempDir("filelayer");
  std::string path = dir + "/data.bin";
  FileObject f;
  f.ioStack = IOStackManager::GetStack(IO_LAYER_FILE);
  IORequest open;
  open.operation = IO_OP_OPEN;
  open.file = &f;
  open.name = path.c_str();
  open.flags = 0x3;  // read and write, created when missing (a reopen keeps the bytes)
  ASSERT_TRUE(SendRequest(f.ioStack, &open));
  ASSERT_NE(f.stream, nullptr);
  EXPECT_STREQ(f.name, path.c_str());
  EXPECT_EQ(f.entry.fileSize, 0u);
  uint8_t text[] = "stacked layers";
  ASSERT_TRUE(Send(f, IO_OP_WRITE, 0, text, 14));
  ASSERT_TRUE(Send(f, IO_OP_FLUSH));
  uint64_t size = 0;
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 14u);
  ASSERT_TRUE(Send(f, IO_OP_REOPEN));
  uint8_t back[32] = {};
  uint32_t got = 0;
  ASSERT_TRUE(Send(f, IO_OP_READ, 8, back, 32, &got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), got), "layers");
  uint8_t exact[6] = {};
  EXPECT_TRUE(Kobrinth::Vexpak::ReadRangeExact(f.stream, exact, 8, 6));
  // The file has 14 bytes; 8 + 6 ends exactly there, while 9 + 6 would need 15.
  EXPECT_FALSE(Kobrinth::Vexpak::ReadRangeExact(f.stream, exact, 9, 6)) << "a short read is a failure";
  ASSERT_TRUE(Send(f, IO_OP_SET_SIZE, 7));
  ASSERT_TRUE(Send(f, IO_OP_SET_POSITION, 2));
  ASSERT_TRUE(Send(f, IO_OP_CLOSE));
  EXPECT_EQ(f.stream, nullptr);
  EXPECT_EQ(kobtest::ReadFile(path), "stacked");

  // A second open through the second name; a missing file fails cleanly.
  FileObject g;
  g.ioStack = f.ioStack;
  open.file = &g;
  // The second name wins when both are given, so this one must never reach the file system.
  open.name = "ignored";
  open.secondName = path.c_str();
  open.flags = 0x1001;
  ASSERT_TRUE(SendRequest(g.ioStack, &open));
  EXPECT_EQ(g.entry.fileSize, 7u);
  EXPECT_EQ(g.entry.compressedSize, 7u);
  ASSERT_TRUE(Send(g, IO_OP_CLOSE));
  FileObject h;
  h.ioStack = f.ioStack;
  // A marker value: a successful open overwrites the sizes, a failed one must not.
  h.entry.fileSize = 99;
  open.file = &h;
  open.secondName = nullptr;
  std::string missing = dir + "/missing.bin";
  open.name = missing.c_str();
  EXPECT_FALSE(SendRequest(h.ioStack, &open));
  EXPECT_EQ(h.stream, nullptr);
  EXPECT_EQ(h.entry.fileSize, 99u) << "a failed open leaves the file object alone";
}

// A data handler over a string, counting its calls.
class FakeHandler : public IOHandler {
 public:
  std::string data;
  bool failReads = false, failWrites = false;
  int flushes = 0, resizes = 0;
  // Static because the flag has to be readable after the handler itself is gone; the destructor
  // sets it only while a test has pointed it somewhere.
  static bool* destroyed;
  ~FakeHandler() override {
    if (destroyed) *destroyed = true;
  }
  bool FlushData() override {
    ++flushes;
    return true;
  }
  // Relies on the offset being no larger than the file size, since the unsigned subtraction would
  // wrap. The layer refuses larger offsets beforehand; at the end itself, 10 of 10, it leaves 0.
  uint32_t ClampReadLength(uint32_t count, FileObject* file, uint64_t offset) override {
    uint64_t left = file->entry.fileSize - offset;
    return count < left ? count : static_cast<uint32_t>(left);
  }
  // Shifts both values by recognisable amounts, so the test can tell that the layer passed them
  // through and returned the handler's answer.
  bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool) override {
    *offset += 1000;
    *count += 1;
    return true;
  }
  bool ResizeTable() override {
    ++resizes;
    return false;
  }
  // Static so that it can be stored in the file object as a plain function pointer; the handler
  // comes in as the first argument and is cast back.
  static bool Read(IOHandler* h, uint8_t* buffer, uint64_t position, uint32_t* count) {
    auto* self = static_cast<FakeHandler*>(h);
    if (self->failReads) return false;
    memcpy(buffer, self->data.data() + position, *count);
    return true;
  }
  static bool Write(IOHandler* h, const uint8_t* buffer, uint64_t position, uint32_t* count) {
    auto* self = static_cast<FakeHandler*>(h);
    if (self->failWrites) return false;
    if (self->data.size() < position + *count) self->data.resize(position + *count);
    memcpy(self->data.data() + position, buffer, *count);
    return true;
  }
};
bool* FakeHandler::destroyed = nullptr;

class FakeErrorHandler : public Kobrinth::Vexpak::VxpErrorHandler {
 public:
  int readErrors = 0, writeErrors = 0;
  // Answers false, meaning the data was not repaired, so the layer must report the read as failed.
  bool HandleReadVXPFileError(FileObject*, uint8_t*, uint64_t, uint32_t*) override {
    ++readErrors;
    return false;
  }
  bool HandleWriteFileError(FileObject*, const uint8_t*, uint64_t) override {
    ++writeErrors;
    return true;  // a failed write fails whatever the handler answers
  }
};

// Handlers built in place in these areas, as in a file object's block.
alignas(FakeHandler) unsigned char g_handlerArea[sizeof(FakeHandler)];
alignas(FakeErrorHandler) unsigned char g_errorArea[sizeof(FakeErrorHandler)];

// Builds both handlers with placement new in static areas. Whoever closes the file must therefore
// call their destructors and not delete them, and only one such file may be open at a time.
bool FakeFactory(IORequest* r) {
  auto* h = new (g_handlerArea) FakeHandler;
  h->data = "0123456789";
  r->file->dataHandler = h;
  r->file->readFunction = FakeHandler::Read;
  r->file->writeFunction = FakeHandler::Write;
  r->file->errorHandler = new (g_errorArea) FakeErrorHandler;
  return true;
}

class TestArchive : public Kobrinth::Vexpak::Archive {
 public:
  TestArchive() : Archive(0) {}
  // Only records the call. The archive in the test lives on the stack, so a teardown that freed it
  // would be wrong.
  void TearDown() override { tornDown = true; }
  bool tornDown = false;
};

TEST(BaseLayersTest, ArchiveLayerDrivesTheHandlers) {
  TestArchive archive;
  ASSERT_TRUE(Kobrinth::Vexpak::ClaimHandleSlot(Kobrinth::Vexpak::GetGlobalState(), &archive));

  FileObject f;
  char nameArea[32];
  f.nameArea = nameArea;
  f.nameAreaSize = sizeof nameArea;
  f.archive = &archive;
  f.viewHandle = archive.handle;
  f.ioStack = IOStackManager::GetStack(IO_LAYER_ARCHIVE);
  Kobrinth::Vexpak::FileEntry entry;
  entry.fileSize = 10;
  entry.compressedSize = 10;
  IORequest open;
  open.operation = IO_OP_OPEN;
  open.file = &f;
  open.name = "dir\\file.txt";
  open.entrySource = &entry;
  open.entryIndex = 3;

  SetArchiveHandlerFactory(nullptr);
  EXPECT_FALSE(SendRequest(f.ioStack, &open)) << "no data handler yet";
  SetArchiveHandlerFactory(FakeFactory);
  ASSERT_TRUE(SendRequest(f.ioStack, &open));
  EXPECT_STREQ(f.name, "dir\\file.txt");
  EXPECT_EQ(f.entryIndex, 3);
  auto* h = static_cast<FakeHandler*>(f.dataHandler);
  auto* e = static_cast<FakeErrorHandler*>(f.errorHandler);

  uint8_t buffer[16] = {};
  uint32_t got = 0;
  // Asks for 16 bytes at offset 4 of a 10-byte file; the clamp leaves 10 - 4 = 6, and the position
  // moves to 10.
  ASSERT_TRUE(Send(f, IO_OP_READ, 4, buffer, 16, &got));
  EXPECT_EQ(got, 6u) << "shortened to the end of the file";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "456789");
  EXPECT_EQ(f.position, 10u);
  ASSERT_TRUE(Send(f, IO_OP_READ, 10, buffer, 16, &got));
  EXPECT_EQ(got, 0u) << "a read at the end succeeds with 0 bytes";

  Kobrinth::Vexpak::Core::ClearErrorReports();
  EXPECT_FALSE(Send(f, IO_OP_READ, 11, buffer, 1));
  auto reports = Kobrinth::Vexpak::Core::GetErrorReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].code, 87);
  EXPECT_EQ(reports[0].text, "vexpak_read - offset:11 out of range (0, 10)");

  h->failReads = true;
  EXPECT_FALSE(Send(f, IO_OP_READ, 2, buffer, 3));
  EXPECT_EQ(e->readErrors, 1);
  // Index 0 holds this newer report although the list was not cleared after the failure at offset
  // 11.
  EXPECT_EQ(Kobrinth::Vexpak::Core::GetErrorReports()[0].text, "vexpak_read - fail to repair offset 2 amount 3");
  h->failReads = false;

  f.position = 10;
  uint8_t more[3] = {'a', 'b', 'c'};
  // The offset of 0 in the request is not used: the archive layer writes at the file's own
  // position, 10, so the bytes are appended and the position becomes 13.
  ASSERT_TRUE(Send(f, IO_OP_WRITE, 0, more, 3));
  EXPECT_EQ(f.position, 13u);
  EXPECT_EQ(h->data, "0123456789abc");
  h->failWrites = true;
  EXPECT_FALSE(Send(f, IO_OP_WRITE, 0, more, 3)) << "fails even when the error handler answers true";
  EXPECT_EQ(e->writeErrors, 1);

  EXPECT_TRUE(Send(f, IO_OP_SET_SIZE, 5));
  EXPECT_EQ(h->resizes, 0) << "shrinking never calls the handler";
  EXPECT_FALSE(Send(f, IO_OP_SET_SIZE, 50));
  EXPECT_EQ(h->resizes, 1);
  uint64_t size = 0;
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  // The requested size is recorded even though the handler turned down the table resize and the
  // call returned false.
  EXPECT_EQ(size, 50u);

  IORequest span;
  span.operation = IO_OP_GET_PHYSICAL_SPAN;
  span.file = &f;
  span.offset = 5;
  span.count = 2;
  ASSERT_TRUE(SendRequest(f.ioStack, &span));
  EXPECT_EQ(span.offset, 1005u);
  EXPECT_EQ(span.count, 3u);

  // Close flushes, destroys both handlers and gives back the slot reference.
  bool destroyed = false;
  FakeHandler::destroyed = &destroyed;
  // The handle is marked closed before its reference is dropped. The open file still holds a
  // reference of its own, so the teardown must wait for the close below.
  ASSERT_TRUE(Kobrinth::Vexpak::MarkHandleClosed(archive.handle));
  Kobrinth::Vexpak::ReleaseArchive(&archive);  // the handle's own reference
  EXPECT_FALSE(archive.tornDown) << "the open file keeps the archive";
  // Gives back the last reference, so this one request destroys the handlers, clears the file's
  // pointers and runs the archive's teardown.
  ASSERT_TRUE(Send(f, IO_OP_CLOSE));
  EXPECT_TRUE(destroyed);
  FakeHandler::destroyed = nullptr;
  EXPECT_EQ(f.dataHandler, nullptr);
  EXPECT_EQ(f.errorHandler, nullptr);
  EXPECT_EQ(f.archive, nullptr);
  EXPECT_TRUE(archive.tornDown);
  SetArchiveHandlerFactory(nullptr);
}

TEST(BaseLayersTest, MetadataLayerAnswersSizeAndNeedsTheDeltaMachinery) {
  FileObject f;
  f.ioStack = IOStackManager::GetStack(IO_LAYER_ARCHIVE | IO_LAYER_METADATA);
  Kobrinth::Vexpak::FileEntry entry;
  entry.fileSize = 77;
  IORequest open;
  open.operation = IO_OP_OPEN;
  open.file = &f;
  open.entrySource = &entry;
  ASSERT_TRUE(SendRequest(f.ioStack, &open)) << "metadata is read at the first read";
  uint64_t size = 0;
  // The size comes from the entry given at open, so it can be answered without any metadata; the
  // read below cannot.
  ASSERT_TRUE(Send(f, IO_OP_GET_SIZE, 0, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 77u);
  uint8_t b;
  EXPECT_FALSE(Send(f, IO_OP_READ, 0, &b, 1)) << "no metadata reader installed";
  FileObject g;
  g.ioStack = f.ioStack;
  open.file = &g;
  open.flags = 0x2000;
  EXPECT_FALSE(SendRequest(g.ioStack, &open));
}

}  // namespace
