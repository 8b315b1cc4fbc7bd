// The symbolizer: known functions with their offsets, the demangler child,
// a missing or silent demangler, and image files that lie about themselves.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/StackCapture.h"
#include "crash/StackCrawl.h"

namespace crashtest {
// Kept out of line so that the function has a symbol and an address of its own. The tests look it
// up by both names, crashtest::KnownFunction(int) and the mangled _ZN9crashtest13KnownFunctionEi,
// so a change of name, namespace or parameter breaks them.
__attribute__((noinline)) int KnownFunction(int value) {
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}
}  // namespace crashtest

namespace {

using namespace System_StackCrawl;

uintptr_t Known() { return reinterpret_cast<uintptr_t>(&crashtest::KnownFunction); }

// The distance starts at 12345, so a lookup that leaves the offset unwritten fails the callers'
// comparisons instead of passing by chance.
std::string Symbolize(uintptr_t address, uint32_t* offset = nullptr) {
  char name[512];
  uint32_t distance = 12345;
  SymbolizeAddress(address, name, sizeof name, &distance, nullptr, 0, nullptr);
  if (offset) *offset = distance;
  return name;
}

// Only builds the path and creates nothing, which is why some tests can use it to name a file that
// is not there.
std::string TempPath(const std::string& name) {
  return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
}

// The demangler is process-wide: each test starts from the system's one,
// with no child running, and counts the children it started itself.
class StackCrawl : public testing::Test {
 protected:
  void SetUp() override {
    SetDemanglerPath("/usr/bin/c++filt");
    // The count of starts runs on for the whole process, so a test can only judge the difference
    // from this value.
    baseline = DemanglerStarts();
  }
  int Starts() const { return DemanglerStarts() - baseline; }

  int baseline = 0;
};

}  // namespace

TEST_F(StackCrawl, AKnownFunctionIsNamedWithItsOffsetAndTheDemanglerIsReused) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  uint32_t offset = 0;
  EXPECT_EQ(Symbolize(Known() + 5, &offset), "crashtest::KnownFunction(int)");
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(Symbolize(Known(), &offset), "crashtest::KnownFunction(int)");
  EXPECT_EQ(offset, 0u);
  // The second lookup got its answer without another start, so the count is still the 1 of the
  // first.
  EXPECT_EQ(Starts(), 1);
  char text[256];
  EXPECT_TRUE(LookupSymbol(Known() + 2, text, sizeof text));
  // This lookup answers the mangled name and the distance in decimal, without going through the
  // demangler's form of the name.
  EXPECT_STREQ(text, "_ZN9crashtest13KnownFunctionEi + 2");
}

TEST_F(StackCrawl, AnAddressOutsideEveryImageHasNoName) {
  // A stack address belongs to no image. The outputs are filled with "x", "m" and 7 beforehand, so
  // the checks prove that the call clears them rather than leaving them alone.
  int local = 0;
  uint32_t extra = 7;
  char name[64] = "x";
  char module[64] = "m";
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&local), name, sizeof name, nullptr, module, sizeof module, &extra);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(module, "");
  EXPECT_EQ(extra, 0u);
  // A null or empty name buffer is left alone.
  SymbolizeAddress(Known(), nullptr, 0, nullptr, nullptr, 0, nullptr);
}

TEST_F(StackCrawl, AMissingDemanglerAnswersTheMangledNameAndPrintsNothing) {
  SetDemanglerPath(TempPath("no-such-demangler"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Symbolize(Known() + 1), "_ZN9crashtest13KnownFunctionEi");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A program that cannot be found does not count as a start.
  EXPECT_EQ(Starts(), 0);
}

TEST_F(StackCrawl, ADemanglerThatEndsItsOutputAnswersTheMangledNameAndIsStartedAgain) {
  // This program exits at once and writes nothing, so each lookup meets the end of its output.
  // Both fall back to the mangled name, and each needs a start of its own, which makes 2.
  SetDemanglerPath("/bin/true");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Symbolize(Known()), "_ZN9crashtest13KnownFunctionEi");
  EXPECT_EQ(Symbolize(Known()), "_ZN9crashtest13KnownFunctionEi");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Starts(), 2);
}

TEST_F(StackCrawl, ALongLineIsReadToItsEndAndCut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string longLine(100, 'a');
  const std::string input = longLine + "\nnext\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  char buffer[10];
  ASSERT_TRUE(ReadLine(fds[0], buffer, sizeof buffer));
  // Ten bytes hold eight letters, the newline and the terminator. The other 92 letters must be
  // consumed as well, or the next read would return them instead of "next".
  EXPECT_STREQ(buffer, "aaaaaaaa\n");
  ASSERT_TRUE(ReadLine(fds[0], buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "next\n");
  // With the last writer closed the read meets the end of the pipe at once, a different failure
  // from the timeout of a silent writer.
  close(fds[1]);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadLine(fds[0], buffer, sizeof buffer));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to read"), std::string::npos);
  close(fds[0]);
}

TEST_F(StackCrawl, ASilentDemanglerChannelTimesOut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The timeout outlives this test, so it is short only around this one read and is set to 2000
  // again below.
  SetReadTimeoutMs(20);
  char buffer[16];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadLine(fds[0], buffer, sizeof buffer));  // the writer stays open and says nothing
  testing::internal::GetCapturedStderr();
  SetReadTimeoutMs(2000);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(StackCrawl, ImageFilesThatLieAboutThemselvesAreRefused) {
  ImageSegment segment;
  ASSERT_TRUE(FindImageForAddress(Known(), &segment));
  std::ifstream in(segment.path, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string image = whole.str();
  // Makes sure that the cuts to 4000 and 8192 bytes below really shorten the file.
  ASSERT_GT(image.size(), 8192u);
  // The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and the
  // file is closed before the path is handed on.
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  struct Row {
    const char* name;
    std::string bytes;
  };
  std::vector<Row> rows;
  rows.push_back({"small", image.substr(0, 4000)});
  rows.push_back({"truncated", image.substr(0, 8192)});  // section headers lie past the end
  std::string farSections = image;
  // Close enough to the top of 64 bits that adding a table size wraps round: this value plus 128
  // is 27, which a plain "offset + size <= file size" check would accept.
  const uint64_t huge = ~uint64_t(0) - 100;
  memcpy(&farSections[0x28], &huge, 8);  // e_shoff
  rows.push_back({"far-sections", farSections});
  std::string notElf = image;
  // Byte 1 is the E of the ELF magic.
  notElf[1] = 'X';
  rows.push_back({"not-elf", notElf});
  std::string wrongEntry = image;
  const uint16_t entry = 12;
  // A 64-bit section header takes 64 bytes, so a table with entries of 12 cannot be walked as one.
  memcpy(&wrongEntry[0x3A], &entry, 2);  // e_shentsize
  rows.push_back({"wrong-entry-size", wrongEntry});
  for (const Row& row : rows) {
    // Only the path changes. The addresses stay those of the real segment, so a refusal can come
    // only from the file's contents.
    ImageSegment copy = segment;
    copy.path = write(TempPath(row.name), row.bytes);
    EXPECT_FALSE(LoadImageSymbols(copy)) << row.name;
  }
  // A missing file, and the real one.
  ImageSegment missing = segment;
  missing.path = TempPath("missing-image");
  EXPECT_FALSE(LoadImageSymbols(missing));
  // The refused files must not spoil the real image: it still loads, and its names are still
  // found.
  EXPECT_TRUE(LoadImageSymbols(segment));
  char text[256];
  EXPECT_TRUE(LookupSymbol(Known() + 3, text, sizeof text));
}

TEST_F(StackCrawl, AnAddressPastTheLastSymbolReachesTheEndMarkerAndIsNotReadAgain) {
  ImageSegment segment;
  ASSERT_TRUE(FindImageForAddress(Known(), &segment));
  // The segment's last byte, where the reader puts its end marker with an empty name. With no
  // demangler to run, a real symbol found here would come back mangled, not empty.
  const uintptr_t last = segment.segmentStart + segment.segmentSize - 1;
  SetDemanglerPath(TempPath("no-such-demangler"));
  uint32_t offset = 99;
  EXPECT_EQ(Symbolize(last, &offset), "");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(Symbolize(last, &offset), "");
  char text[64];
  EXPECT_FALSE(LookupSymbol(last, text, sizeof text));
}

// The three texts are compared only after all of them are stored, so a long text that moved or
// overwrote an earlier one would show.
TEST_F(StackCrawl, PooledNamesOfAnyLength) {
  const std::string big(70000, 'n');
  const char* a = InternString("short");
  const char* b = InternString(big.c_str());
  const char* c = InternString("after");
  EXPECT_STREQ(a, "short");
  EXPECT_EQ(std::string(b), big);
  EXPECT_STREQ(c, "after");
}

TEST_F(StackCrawl, InstalledAsTheCoresSymboliserItNamesDiagnosticFrames) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  char raw[256];
  // Must come before the install below, which changes the formatting for the whole process.
  Kobrinth::Debug::SymbolizeFrame(reinterpret_cast<void*>(Known() + 4), raw, sizeof raw);
  EXPECT_EQ(std::string(raw).find("KnownFunction"), std::string::npos) << raw;  // the core's raw line
  InstallAsCoreSymbolizer();
  char text[256];
  Kobrinth::Debug::SymbolizeFrame(reinterpret_cast<void*>(Known() + 4), text, sizeof text);
  EXPECT_STREQ(text, "crashtest::KnownFunction(int) + 4");
  int local = 0;
  Kobrinth::Debug::SymbolizeFrame(&local, text, sizeof text);
  char expected[256];
  Kobrinth::Debug::FormatRawFrame(&local, expected, sizeof expected);
  EXPECT_STREQ(text, expected);
  // Takes the symboliser out again, so that it does not outlast this test.
  Kobrinth::Debug::SetStackCrawl({});
}

// ---- thread dumps and frame captures ----

namespace crashtest {
std::atomic<uint64_t> g_spins{0};
std::atomic<bool> g_stop{false};
__attribute__((noinline)) void SpinningFunction() {
  while (!g_stop.load()) g_spins.fetch_add(1);
}
// Thread 0 means the calling thread. The barrier after the call keeps it from becoming a tail
// call, so this function's frame is still on the stack when the frames are taken.
__attribute__((noinline)) uint32_t CaptureHere(uintptr_t* frames, uint32_t capacity) {
  const uint32_t n = System_StackCrawl::CaptureThreadFrames(0, frames, capacity);
  asm volatile("" ::: "memory");
  return n;
}
// Hands back its own frame address through the pointer, for comparison with the frame pointer that
// the trap recorded.
__attribute__((noinline)) System_StackCrawl::TrapFrame TrapHere(uintptr_t* frame) {
  *frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  System_StackCrawl::TrapWithFrame();
  asm volatile("" ::: "memory");
  return System_StackCrawl::LastTrapFrame();
}
}  // namespace crashtest

namespace {

// A second thread spinning in a known function, stopped at the end.
class SpinningThread : public testing::Test {
 protected:
  void SetUp() override {
    SetDemanglerPath("/usr/bin/c++filt");  // whatever an earlier test set
    // An earlier test leaves the flag true. Without this reset the new thread would return at
    // once, the spin count would stay 0 and the wait below would never end.
    crashtest::g_stop.store(false);
    crashtest::g_spins.store(0);
    thread_ = std::thread([this] {
      // The crawl takes the kernel's thread id, which only the thread itself can ask for here.
      tid_.store(static_cast<pid_t>(gettid()));
      crashtest::SpinningFunction();
    });
    while (tid_.load() == 0 || crashtest::g_spins.load() == 0) std::this_thread::yield();
  }
  void TearDown() override {
    // Must precede the join, since the thread leaves its loop only on this flag.
    crashtest::g_stop.store(true);
    thread_.join();
  }
  // Waits (bounded) until the spinning thread runs again.
  bool RunsAgain() const {
    // A thread that is still held cannot raise the count, so the loop runs out and answers false.
    const uint64_t before = crashtest::g_spins.load();
    for (int i = 0; i < 100000; ++i) {
      if (crashtest::g_spins.load() != before) return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
};

// The size of the function is not known, so 512 bytes stand in for it: a start of 0x1000 accepts
// 0x1000 to 0x11ff. A small function's neighbours fall inside too.
bool Inside(uintptr_t address, const void* function) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(function);
  return address >= start && address < start + 512;
}

// The innermost frames (an unoptimised build interrupts the thread inside
// the atomics it calls) reach the spinning function.
bool InSpinningFunction(const uintptr_t* frames, uint32_t count) {
  // Both forms of the name are accepted, because the tests that use this are not skipped when
  // there is no demangler.
  for (uint32_t i = 0; i < count && i < 3; ++i) {
    if (Symbolize(frames[i]) == "crashtest::SpinningFunction()" ||
        Symbolize(frames[i]) == "_ZN9crashtest16SpinningFunctionEv")
      return true;
  }
  return false;
}

}  // namespace

TEST_F(SpinningThread, TheCallingThreadsDumpAndTheWholeProcessDump) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  const std::string own = DumpThreads(0, 0, 0);
  char head[64];
  snprintf(head, sizeof head, "Thread 0 0x%08x (Current)\n", static_cast<unsigned>(gettid()));
  EXPECT_EQ(own.rfind(head, 0), 0u) << own;
  EXPECT_NE(own.find("  0 0x"), std::string::npos) << own;
  EXPECT_NE(own.find("TheCallingThreadsDumpAndTheWholeProcessDump"), std::string::npos) << own;
  EXPECT_EQ(own.size() - own.rfind("\n\n\n"), 3u);
  EXPECT_EQ(own.find("Thread 1 "), std::string::npos);

  // At most two frames; skipping frames drops the innermost ones.
  const std::string two = DumpThreads(0, 2, 0);
  EXPECT_NE(two.find("  1 0x"), std::string::npos) << two;
  EXPECT_EQ(two.find("  2 0x"), std::string::npos) << two;
  const std::string skipped = DumpThreads(0, 1, 1);
  // Returns the whole line that begins after the newline in the ordinal: for "H\n  0 0xab\n" the
  // newline is at 1 and the next at 10, so 8 characters, "  0 0xab". An ordinal that is absent
  // gives an empty text.
  auto line = [](const std::string& dump, const char* ordinal) {
    const size_t at = dump.find(ordinal);
    return at == std::string::npos ? std::string() : dump.substr(at + 1, dump.find('\n', at + 1) - at - 1);
  };
  // Unskipped, the innermost frame is the dump's own; one skipped, it is this test's.
  EXPECT_NE(line(two, "\n  0 ").find("System_StackCrawl::DumpThreads"), std::string::npos) << two;
  // Ordinals are given after skipping, so the first frame that is kept is again number 0.
  EXPECT_NE(line(skipped, "\n  0 ").find("TestBody()+"), std::string::npos) << skipped;
  EXPECT_EQ(skipped.find("\n  1 "), std::string::npos) << skipped;

  // Every thread: the spinning one is held while it is read, and runs on.
  const std::string all = DumpThreads(kDumpAllThreads, 0, 0);
  char other[64];
  // The newline straight after the id matters: the calling thread's heading goes on with
  // "(Current)" and cannot match.
  snprintf(other, sizeof other, " 0x%08x\n", static_cast<unsigned>(tid_.load()));
  const size_t at = all.find(other);
  ASSERT_NE(at, std::string::npos) << all;
  const std::string spinning = all.substr(at, all.find("\n\n\n", at) - at);
  EXPECT_NE(spinning.find("crashtest::SpinningFunction()+"), std::string::npos) << spinning;
  EXPECT_NE(all.find(head), std::string::npos);
  EXPECT_TRUE(RunsAgain());
}

TEST_F(SpinningThread, FramesOfTheCallingThreadAndOfAnotherOne) {
  uintptr_t frames[300];
  const uint32_t own = crashtest::CaptureHere(frames, 300);
  ASSERT_GT(own, 1u);
  // The capture leaves out its own frames, so the first one lies in the function that called it.
  EXPECT_TRUE(Inside(frames[0], reinterpret_cast<const void*>(&crashtest::CaptureHere)));
  EXPECT_LE(crashtest::CaptureHere(frames, 1), 1u);

  const uint32_t other = CaptureThreadFrames(tid_.load(), frames, 300);
  ASSERT_GT(other, 0u);
  EXPECT_TRUE(InSpinningFunction(frames, other));
  EXPECT_TRUE(RunsAgain());
  const uint32_t fifty = CaptureThread(tid_.load(), frames, 300);
  // This call stops at 50 frames even when the buffer has room for 300.
  EXPECT_LE(fifty, 50u);
  EXPECT_TRUE(InSpinningFunction(frames, fifty));
  EXPECT_TRUE(RunsAgain());
  EXPECT_GT(CaptureThread(0, frames, 300), 0u);

  // A thread that is not held gives no frames to the plain walk.
  EXPECT_EQ(CaptureFrames(tid_.load(), frames, 300), 0u);
}

namespace {
// Returning lets the thread go on after the trap; the default action of SIGTRAP would end the
// process.
void ReturningTrap(int) {}
}  // namespace

TEST_F(StackCrawl, TrapWithFrameKeepsTheCallersFrameAndTraps) {
  struct sigaction trap, previous;
  memset(&trap, 0, sizeof trap);
  trap.sa_handler = &ReturningTrap;
  ASSERT_EQ(sigaction(SIGTRAP, &trap, &previous), 0);
  uintptr_t callerFrame = 0;
  const TrapFrame frame = crashtest::TrapHere(&callerFrame);
  sigaction(SIGTRAP, &previous, nullptr);
  EXPECT_TRUE(Inside(frame.returnAddress, reinterpret_cast<const void*>(&crashtest::TrapHere)));
  EXPECT_EQ(frame.framePointer, callerFrame);
  EXPECT_GT(frame.stackPointer, 0u);
  // The stack grows downwards, so the stack pointer at the trap is at or below the frame address
  // of the caller.
  EXPECT_LE(frame.stackPointer, callerFrame);
}

TEST_F(StackCrawl, IndentedLinesReadableWordsReplacedTextsAndBoundedFormats) {
  std::string report = "head\n";
  IndentLine(report, 4, "indented");
  IndentLine(report, 0, "flush");
  EXPECT_EQ(report, "head\n    indented\nflush\n");
  int local = 0;
  EXPECT_TRUE(CanReadWord(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_FALSE(CanReadWord(0));
  // A low address that is not mapped must give false, not a fault.
  EXPECT_FALSE(CanReadWord(0x10));
  // The replacement contains the searched text itself, so the search has to go on after what was
  // inserted, or it would never end.
  EXPECT_EQ(ReplaceText("a-b-c", "-", "+-"), "a+-b+-c");
  EXPECT_EQ(ReplaceText("abc", "", "x"), "abc");
  // Longer texts are cut, to 63 characters here and 1087 below, rather than refused.
  EXPECT_EQ(FormatShort("%s", std::string(100, 's').c_str()).size(), 63u);
  EXPECT_EQ(FormatLong("%s", std::string(2000, 'l').c_str()).size(), 1087u);
}

TEST_F(StackCrawl, TheReaderAnswersASegmentsSymbolsInOrderWithItsEndMarker) {
  ImageSegment segment;
  ASSERT_TRUE(FindImageForAddress(Known(), &segment));
  std::ifstream in(segment.path, std::ios::binary);
  // The extra parentheses keep this line from being read as the declaration of a function.
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<uintptr_t, std::string>> symbols;
  ASSERT_TRUE(ReadSegmentSymbols(reinterpret_cast<const uint8_t*>(image.data()), image.size(), segment, &symbols));
  ASSERT_GT(symbols.size(), 2u);
  // The marker is the last entry, at the last byte inside the segment: a start of 0x1000 and a
  // size of 0x200 put it at 0x11ff.
  EXPECT_EQ(symbols.back(), std::make_pair(segment.segmentStart + segment.segmentSize - 1, std::string()));
  bool known = false;
  for (size_t i = 0; i + 1 < symbols.size(); ++i) {
    // Strictly rising, so no two entries share an address. The addresses are those of the running
    // process, as the comparison with Known() shows.
    EXPECT_LT(symbols[i].first, symbols[i + 1].first);
    known = known || (symbols[i].first == Known() && symbols[i].second == "_ZN9crashtest13KnownFunctionEi");
  }
  EXPECT_TRUE(known);
  // The magic is right but no header follows it. The literal is split because E is a hex digit and
  // would otherwise be taken into the \x7f escape.
  EXPECT_FALSE(ReadSegmentSymbols(reinterpret_cast<const uint8_t*>("\x7f"
                                                                   "ELF"),
                                  4, segment, &symbols));
}
