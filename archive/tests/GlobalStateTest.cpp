// Library state: handle claim, translation and staleness, release counting,
// the ArchiveLock holder, the setters, and the error code table.
#include "archive/GlobalState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/CoreServices.h"
#include "archive/Errors.h"

namespace {

using namespace Kobrinth::Vexpak;

// An archive that records its teardown instead of deleting itself.
class TestArchive : public Archive {
 public:
  // Tests that don't count teardowns leave the counter null. It is atomic because the last
  // release, and with it the teardown, may happen on another thread.
  explicit TestArchive(uint32_t priority = 0, std::atomic<int>* tornDown = nullptr)
      : Archive(priority), tornDown_(tornDown) {}
  // The test objects live on the stack or in a unique_ptr, so the teardown must not free them.
  // That also lets a test read the members afterwards.
  void TearDown() override {
    if (tornDown_) ++*tornDown_;
    // While the teardown runs, this thread still reaches the archive.
    seenDuringTeardown = GetArchivePtr(handle, true) == this;
    // A successful lookup took a reference, which has to be given back. This nested release must
    // not start a second teardown; the tests that expect a count of 1 would notice.
    if (seenDuringTeardown) ReleaseArchive(this);
  }
  bool seenDuringTeardown = false;

 private:
  std::atomic<int>* tornDown_;
};

// Claims a slot like an open does; false when none is free.
bool Open(TestArchive& a) {
  // On failure the archive holds no slot and no reference, so it must not be passed to Close, but
  // it can be opened again later.
  if (!ClaimHandleSlot(GetGlobalState(), &a)) {
    Core::SetFileApiError(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES);
    Report(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES, 4, "KFileOpenArchive - Out of Archive Handles - %s", "x.vxp");
    return false;
  }
  return true;
}

// Closes like KFileCloseArchive: mark the handle closed, drop its reference.
void Close(TestArchive& a) {
  // A failed ASSERT returns from this function, so a handle that was already closed does not drop
  // a second reference. Marking comes first because the release may tear the archive down.
  ASSERT_TRUE(MarkHandleClosed(a.handle));
  ReleaseArchive(&a);
}

// Checks the handle layout: slot in bits 0 to 7, serial in bits 8 to 47, priority from bit 48 up.
TEST(GlobalStateTest, HandleEncodesSlotSerialAndPriority) {
  TestArchive a(2);
  ASSERT_TRUE(Open(a));
  EXPECT_EQ(a.handle & 0xFF, static_cast<uint64_t>(a.slotIndex));
  EXPECT_EQ(a.handle >> 48, 2u);
  // The 32-bit serial is sign-extended and then cut to 40 bits. A serial of 0x80000000 thus
  // appears in the handle as 0xFF80000000.
  EXPECT_EQ((a.handle >> 8) & 0xFFFFFFFFFFull, static_cast<uint64_t>(static_cast<int64_t>(a.serial)) & 0xFFFFFFFFFFull);
  EXPECT_LT(a.serial, 0) << "serials start at 0x80000000";
  // Never opened, so the serial is given out at construction and not when a slot is claimed. For
  // the same reason it needs no Close.
  TestArchive b(2);
  EXPECT_EQ(b.serial, a.serial + 1);
  EXPECT_EQ(GetArchivePtr(a.handle, false), &a);
  Close(a);
}

// The priority has 16 bits in the handle, so 70000 is beyond the largest value, 65535. The claim
// still succeeds and holds a reference, but there is no usable handle to close, so the test
// releases the archive directly.
TEST(GlobalStateTest, TooLargePriorityYieldsHandleZero) {
  std::atomic<int> torn{0};
  TestArchive a(70000, &torn);
  ASSERT_TRUE(ClaimHandleSlot(GetGlobalState(), &a));
  EXPECT_EQ(a.handle, 0u);
  ReleaseArchive(&a);
  EXPECT_EQ(torn, 1);
}

// The slot index takes one byte of the handle, hence 256 slots. The test fills them all, which
// works only if no earlier test left an archive open.
TEST(GlobalStateTest, The257thOpenFailsAndAClosedSlotIsReused) {
  std::vector<std::unique_ptr<TestArchive>> open;
  for (int i = 0; i < 256; ++i) {
    open.push_back(std::make_unique<TestArchive>());
    ASSERT_TRUE(Open(*open.back())) << i;
  }
  // A set drops duplicates, so a size of 256 proves that every archive got a slot of its own.
  std::set<int32_t> slots;
  for (auto& a : open) slots.insert(a->slotIndex);
  EXPECT_EQ(slots.size(), 256u);

  Core::ClearErrorReports();
  TestArchive extra;
  EXPECT_FALSE(Open(extra));
  EXPECT_EQ(Core::GetFileApiError(), 2201u);
  auto reports = Core::GetErrorReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].code, 2201);
  EXPECT_EQ(reports[0].text, "KFileOpenArchive - Out of Archive Handles - x.vxp");

  // Handle and slot are saved before the close, to compare them with what the next open gets.
  HKARCHIVE old = open[10]->handle;
  int32_t freed = open[10]->slotIndex;
  Close(*open[10]);
  // The other 255 slots are still taken, so this open can only succeed in the slot just freed.
  ASSERT_TRUE(Open(extra));
  EXPECT_EQ(extra.slotIndex, freed);
  // The old handle names the same slot but another serial: stale.
  KFileSetLastError(0);
  EXPECT_EQ(GetArchivePtr(old, true), nullptr);
  EXPECT_EQ(KFileGetLastError(), 6u);
  EXPECT_EQ(GetArchivePtr(extra.handle, false), &extra);

  Close(extra);
  // Number 10 was closed above; closing it again would fail the assertion in Close.
  for (size_t i = 0; i < open.size(); ++i)
    if (i != 10) Close(*open[i]);
}

TEST(GlobalStateTest, StaleAndZeroHandles) {
  TestArchive a;
  ASSERT_TRUE(Open(a));
  HKARCHIVE h = a.handle;
  Close(a);
  Core::ClearErrorReports();
  KFileSetLastError(0);
  EXPECT_EQ(GetArchivePtr(h, false), nullptr);
  EXPECT_EQ(KFileGetLastError(), 6u);
  auto reports = Core::GetErrorReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].text, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
  EXPECT_EQ(reports[0].severity, 4);
  EXPECT_FALSE(MarkHandleClosed(h)) << "double close";

  // An arbitrary value that no lookup sets, so finding it unchanged shows that handle 0 was not
  // treated as an error.
  KFileSetLastError(1234);
  EXPECT_EQ(GetArchivePtr(0, true), nullptr);
  EXPECT_EQ(KFileGetLastError(), 1234u) << "handle 0 leaves the last error alone";
}

// Three references are held: the one from the open, the one from GetArchivePtr and the one from
// AddArchiveRef. Only the third release may tear the archive down, and closing the handle alone
// must not.
TEST(GlobalStateTest, ReferencesKeepTheArchiveUntilTheLastRelease) {
  std::atomic<int> torn{0};
  TestArchive a(0, &torn);
  ASSERT_TRUE(Open(a));
  Archive* held = GetArchivePtr(a.handle, true);
  ASSERT_EQ(held, &a);
  AddArchiveRef(&a, true);
  EXPECT_TRUE(IsArchiveAlive(&a));
  ASSERT_TRUE(MarkHandleClosed(a.handle));
  // The archive is still alive here, so the refusal comes from the closed mark and not from the
  // archive being gone.
  EXPECT_FALSE(MarkHandleClosed(a.handle));
  ReleaseArchive(&a);  // the handle's own reference
  EXPECT_EQ(torn, 0);
  ReleaseArchive(&a);  // the AddArchiveRef slot reference
  EXPECT_EQ(torn, 0);
  ReleaseArchive(held);
  EXPECT_EQ(torn, 1);
  EXPECT_TRUE(a.seenDuringTeardown) << "the tearing-down thread still translates the handle";
}

// Holds one thread inside TearDown while another tries to translate the handle. Two atomic flags
// fix the order: the lookup starts after the teardown has begun and ends before it may finish.
TEST(GlobalStateTest, OtherThreadsCannotReachAnArchiveBeingTornDown) {
  struct Blocking : TestArchive {
    std::atomic<bool> inTeardown{false}, release{false};
    void TearDown() override {
      inTeardown = true;
      while (!release) std::this_thread::yield();
    }
  } a;
  ASSERT_TRUE(Open(a));
  HKARCHIVE h = a.handle;
  // Drops the only reference without marking the handle closed first. The refused lookup below is
  // therefore due to the running teardown alone.
  std::thread closer([&] { ReleaseArchive(&a); });
  while (!a.inTeardown) std::this_thread::yield();
  // Starts as a non-null dummy, so a null result proves that the other thread really stored its
  // answer.
  Archive* seen = reinterpret_cast<Archive*>(1);
  std::thread other([&] {
    KFileSetLastError(0);
    seen = GetArchivePtr(h, true);
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(KFileGetLastError(), 6u);
  // Must come before the join, since the closer spins in TearDown until this flag is set.
  a.release = true;
  closer.join();
}

// Eight threads with 30 archives each make 240 claims, below the limit of 256, so every claim has
// to succeed and any failure points to the locking.
TEST(GlobalStateTest, ConcurrentOpensNeverShareASlot) {
  constexpr int kThreads = 8, kEach = 30;
  // Sized before the threads start, and each thread touches only its own inner vector, so the test
  // needs no lock of its own.
  std::vector<std::vector<std::unique_ptr<TestArchive>>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        perThread[t].push_back(std::make_unique<TestArchive>());
        EXPECT_TRUE(ClaimHandleSlot(GetGlobalState(), perThread[t].back().get()));
      }
    });
  for (auto& th : threads) th.join();
  std::set<int32_t> slots;
  std::set<HKARCHIVE> handles;
  for (auto& v : perThread)
    for (auto& a : v) {
      slots.insert(a->slotIndex);
      handles.insert(a->handle);
    }
  EXPECT_EQ(slots.size(), size_t(kThreads * kEach));
  EXPECT_EQ(handles.size(), size_t(kThreads * kEach));
  for (auto& v : perThread)
    for (auto& a : v) Close(*a);
}

// Walks backwards from 0, which stands for the end of the list: the higher priority comes first,
// and within one priority the later serial. The final 0 requires that no other archive is open.
TEST(GlobalStateTest, PreviousHandleOrdersByPriorityThenSerial) {
  TestArchive low(0), high(1), high2(1);
  ASSERT_TRUE(Open(low));
  ASSERT_TRUE(Open(high));
  ASSERT_TRUE(Open(high2));
  EXPECT_EQ(GetPreviousArchiveHandle(0), high2.handle);
  EXPECT_EQ(GetPreviousArchiveHandle(high2.handle), high.handle);
  EXPECT_EQ(GetPreviousArchiveHandle(high.handle), low.handle);
  EXPECT_EQ(GetPreviousArchiveHandle(low.handle), 0u);
  Close(low);
  Close(high);
  Close(high2);
}

TEST(GlobalStateTest, ArchiveLockHoldsReferenceAndMutex) {
  std::atomic<int> torn{0};
  TestArchive a(0, &torn), b(0, &torn);
  ASSERT_TRUE(Open(a));
  ASSERT_TRUE(Open(b));
  {
    ArchiveLock lock(a.handle);
    EXPECT_EQ(lock.Get(), &a);
    EXPECT_TRUE(lock.IsLocked());
    // Tried from a second thread because the owner can't test its own lock: a recursive mutex
    // would let it in, and a plain one forbids the attempt.
    std::thread other([&] { EXPECT_FALSE(a.mutex.try_lock()); });
    other.join();
    ASSERT_TRUE(MarkHandleClosed(a.handle));
    ReleaseArchive(&a);
    EXPECT_EQ(torn, 0) << "the lock's reference keeps it";
    // Reset lets go of the first archive before the scope ends. That was its last reference, so
    // the teardown runs here and the count goes to 1.
    lock.Reset(b.handle);
    EXPECT_EQ(torn, 1);
    EXPECT_EQ(lock.Get(), &b);
  }
  std::thread other([&] {
    EXPECT_TRUE(b.mutex.try_lock());
    b.mutex.unlock();
  });
  other.join();
  {
    // With false the lock takes only the reference and leaves the mutex alone.
    ArchiveLock plain(b.handle, false);
    EXPECT_EQ(plain.Get(), &b);
    EXPECT_FALSE(plain.IsLocked());
    ArchiveLock none(0);
    EXPECT_EQ(none.Get(), nullptr);
    // True although there is no archive, so callers must check Get() and can't use IsLocked() to
    // tell whether the handle was valid.
    EXPECT_TRUE(none.IsLocked());
  }
  Close(b);
  EXPECT_EQ(torn, 2);
}

// Covers the longest accepted paths, the separator added to the base path, and the rule that a
// refused path leaves the old one in place.
TEST(GlobalStateTest, BasePathAndArchiveLogLimits) {
  char buffer[300];
  // The longest base path that fits: 258 characters plus the added separator make 259. One more is
  // refused with code 161.
  std::string p258(258, 'a');
  p258[0] = '/';
  EXPECT_TRUE(KFileSetBasePath(p258.c_str()));
  KFileGetBasePath(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), p258 + "/");

  KFileSetLastError(0);
  std::string p259(259, 'b');
  EXPECT_FALSE(KFileSetBasePath(p259.c_str()));
  EXPECT_EQ(KFileGetLastError(), 161u);
  KFileGetBasePath(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), p258 + "/") << "the old base path stays";

  EXPECT_TRUE(KFileSetBasePath("C:\\data\\"));
  KFileGetBasePath(buffer, sizeof buffer);
  // A path that already ends in a separator doesn't get a second one.
  EXPECT_EQ(std::string(buffer), "C:\\data\\");
  EXPECT_TRUE(KFileSetBasePath("rel\\dir"));
  KFileGetBasePath(buffer, sizeof buffer);
  // The added separator follows the style of the path: a backslash here, a slash for the path
  // above.
  EXPECT_EQ(std::string(buffer), "rel\\dir\\");
  // Room for four characters gives "rel" and the terminating null, so a short buffer gets a cut
  // but terminated text.
  KFileGetBasePath(buffer, 4);
  EXPECT_EQ(std::string(buffer), "rel");

  EXPECT_TRUE(KFileSetBasePath(""));
  KFileGetBasePath(buffer, sizeof buffer);
  std::string app(buffer);
  EXPECT_TRUE(app.empty() || app.back() == '/');

  // One character more than for the base path, since no separator is added to a file name.
  EXPECT_TRUE(KFileSetArchiveLogFile(std::string(259, 'c').c_str()));
  KFileSetLastError(0);
  Core::ClearErrorReports();
  EXPECT_FALSE(KFileSetArchiveLogFile(std::string(260, 'c').c_str()));
  EXPECT_EQ(KFileGetLastError(), 161u);
  EXPECT_EQ(Core::GetErrorReports()[0].text, "KFileSetArchiveLogFile - KFILE_ERROR_BAD_PATHNAME");
  EXPECT_TRUE(KFileSetArchiveLogFile("logs\\archive.log"));
  // Backslashes are stored as slashes here, whereas the base path keeps them.
  EXPECT_STREQ(GetGlobalState().archiveLogFile, "logs/archive.log");
  EXPECT_TRUE(KFileSetArchiveLogFile(nullptr));
  EXPECT_STREQ(GetGlobalState().archiveLogFile, "");
}

// Several setters take "enabled" while the state stores "disabled", so the expected value is the
// inverse of the argument.
TEST(GlobalStateTest, OptionSetters) {
  auto& s = GetGlobalState();
  EXPECT_TRUE(KFileSetAttributesEnabled(false));
  EXPECT_EQ(s.attributesDisabled.load(), 1);
  EXPECT_TRUE(KFileSetAttributesEnabled(true));
  EXPECT_EQ(s.attributesDisabled.load(), 0);
  EXPECT_TRUE(KFileSetReadRetryEnabled(false));
  EXPECT_EQ(s.readRetryDisabled.load(), 1);
  KFileSetRepairDisabled(true);
  EXPECT_EQ(s.repairDisabled.load(), 1);
  KFileSetRepairDisabled(false);
  EXPECT_TRUE(KFileSetDefaultOpenFlags(3));
  EXPECT_EQ(*KFileGetDefaultOpenFlagsPointer(), 3u);
  KFileSetSignatureCheck(7);
  EXPECT_EQ(KFileGetSignatureCheck(), 7u);
  KFileSetSignatureCheck(0);
  EXPECT_NE(KFileGetLibraryMutex(), nullptr);
  KFileSetLastError(42);
  EXPECT_EQ(KFileGetLastError(), 42u);
}

TEST(GlobalStateTest, ErrorCodeTable) {
  struct Row {
    uint32_t code;
    const char* name;
  };
  const Row rows[] = {
      {2, "KFILE_ERROR_FILE_NOT_FOUND"},       {6, "KFILE_ERROR_INVALID_HANDLE"},
      {38, "KFILE_ERROR_END_OF_FILE"},         {87, "KFILE_ERROR_INVALID_PARAMETER"},
      {104, "KFILE_ERROR_FILE_IO_ERROR"},      {108, "KFILE_ERROR_NOT_ARCHIVE"},
      {110, "KFILE_ERROR_INVALID_PARAMETERS"}, {131, "KFILE_ERROR_PATCH_FAILED"},
      {161, "KFILE_ERROR_BAD_PATHNAME"},       {1006, "KFILE_ERROR_FILE_INVALID"},
      {1244, "KFILE_ERROR_NOT_AUTHENTICATED"}, {2001, "KFILE_ERROR_CANNOT_CREATE_COPY_FILE"},
      {2002, "KFILE_ERROR_COPY_READ_FAILED"},  {2003, "KFILE_ERROR_COPY_WRITE_FAILED"},
      {2012, "KFILE_ERROR_OPEN_FAILED"},       {2100, "KFILE_ERROR_NOT_LOCAL"},
      {2200, "KFILE_ERROR_INIT_TABLE"},        {2201, "KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES"},
  };
  uint32_t count = 0;
  const ErrorCodeInfo* table = GetErrorCodeTable(&count);
  // Must stop the test on a mismatch, because the loop below uses this count to index both tables.
  ASSERT_EQ(count, sizeof rows / sizeof rows[0]);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i].code, rows[i].code);
    EXPECT_STREQ(table[i].name, rows[i].name);
    EXPECT_STREQ(GetErrorCodeName(rows[i].code), rows[i].name);
  }
  EXPECT_EQ(GetErrorCodeName(3), nullptr);

  Core::ClearErrorReports();
  KFileSetLastError(0);
  Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", "/a/b.vxp");
  EXPECT_EQ(KFileGetLastError(), 2u);
  auto reports = Core::GetErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 2);
  EXPECT_EQ(reports[0].severity, 4);
  EXPECT_EQ(reports[0].text, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - /a/b.vxp");
  std::string longText(3000, 'x');
  Report(0, 4, "%s", longText.c_str());
  // The report from Fail was not cleared, yet index 0 holds the new text: the list starts with the
  // newest report.
  EXPECT_EQ(Core::GetErrorReports()[0].text.size(), 1023u) << "texts are cut at 1023 characters";
}

}  // namespace

#include "archive/ArchiveStartup.h"
#include "core/CoreStartup.h"
#include "core/Module.h"

namespace {

// Shuts the library state down and uses it again, to show that it is rebuilt with default values
// and not left unusable.
TEST(GlobalStateStartupTest, ModuleShutdownRebuildsTheStateOnNextUse) {
  using namespace Kobrinth::Vexpak;
  RegisterArchiveStartupHooks();
  Kobrinth::System::InitializeCore();
  EXPECT_EQ(GetReleaseNesting(), 0);
  ASSERT_TRUE(KFileSetBasePath("/state/one/"));
  EXPECT_EQ(GetGlobalState().constructed.load(), 1);
  ShutdownGlobalState();
  // GetGlobalState does the rebuilding itself, so merely asking for the flag sets it to 1 again.
  // The test fetches the state anew after each shutdown and keeps no reference across it.
  EXPECT_EQ(GetGlobalState().constructed.load(), 1) << "the next use builds it again";
  char buffer[300];
  KFileGetBasePath(buffer, sizeof buffer);
  EXPECT_NE(std::string(buffer), "/state/one/") << "the base path starts over";
  ShutdownLibraryAndArena();
  Kobrinth::System::FinalizeCore();
  // The rebuild must also work after the arena and the core have been shut down, not just after
  // the state alone.
  EXPECT_EQ(GetGlobalState().constructed.load(), 1);
}

}  // namespace
