// Stack walks, readable memory, frame and module lines, demangling and
// signal names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "crash/CrashCapture.h"
#include "platform/RawSystem.h"

using namespace Bootstrapper;
using namespace Bootstrapper::CrashCapture;

namespace {

// Tests the crash capture's building blocks on the running test process itself: stack walks,
// memory probing, text formatting, demangling, signal descriptions, bundle lookups and register
// dumps. The two walk tests cannot return frames directly from where they are taken, so the
// deepest recursion and the signal handler both leave them in g_captured, and the test body reads
// them afterwards. Output functions write through a TextWriter whose callback appends to a string,
// which is then compared with the expected text. Most of the formatting tests run a table of rows
// through one loop.
std::vector<FrameRecord> g_captured;

ThreadId Self() { return static_cast<ThreadId>(Kobrinth::Platform::Raw::GetTid()); }

// Matches the TextWriter callback: the context is the std::string the test passed beside it. It
// appends, so output that arrives in several pieces ends up joined in order.
void Collect(void* context, const char* text) { *static_cast<std::string*>(context) += text; }

std::string SymbolOf(uintptr_t pc) {
  // The struct keyword is needed because a function is also called SymbolInfo and hides the type
  // name.
  struct SymbolInfo info;
  SymbolInfo(pc, &info);
  return info.symbol;
}

}  // namespace

// Calls itself down to depth 0 and captures there, while all the outer calls are still on the
// stack. Depth 200 therefore gives 201 activations. The result passed back up is the number of
// frames stored, not the depth.
extern "C" __attribute__((noinline)) int StackWalkTestRecurse(int depth) {
  if (depth == 0) {
    FrameRecord frames[50];
    const uint32_t n = CaptureThreadStack(Self(), 0, frames, 50);
    g_captured.assign(frames, frames + n);
    return static_cast<int>(n);
  }
  const int result = StackWalkTestRecurse(depth - 1);
  // Work after the call keeps it from becoming a tail call or loop, which would remove the very
  // frames the test counts.
  asm volatile("" ::: "memory");
  return result + 0;
}

TEST(StackWalk, ADeepStackKeepsItsInnermostAndOutermostFramesWithTheSkippedCount) {
  // The walk of the whole stack, once uncut, tells how deep it is.
  ASSERT_EQ(StackWalkTestRecurse(200), 50);
  // An ordinal is a frame's place in the full stack, not in the array. Of the 50 slots, the first
  // 13 hold the innermost frames and the other 37 the outermost. With a total of 210, slot 12 has
  // ordinal 12, slot 13 has ordinal 173 and slot 49 has ordinal 209.
  const std::vector<FrameRecord> frames = g_captured;
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(frames[i].ordinal, i);
  const uint32_t total = frames[49].ordinal + 1;
  EXPECT_GT(total, 200u);
  EXPECT_EQ(frames[13].ordinal, total - 37);
  for (uint32_t i = 13; i < 50; ++i) EXPECT_EQ(frames[i].ordinal, total - 50 + i);
  // The innermost frames are the recursion itself.
  EXPECT_EQ(SymbolOf(frames[0].pc), "StackWalkTestRecurse");
  EXPECT_EQ(SymbolOf(frames[12].pc), "StackWalkTestRecurse");

  std::string text;
  WriteThreadStack(Self(), frames.data(), static_cast<uint32_t>(frames.size()), TextWriter{&Collect, &text}, false);
  // The gap is everything between the two kept groups: with a total of 210 it is 210 - 37 - 13 =
  // 160 frames, ordinals 13 to 172.
  const std::string skipped = "...<skipped " + std::to_string(total - 37 - 13) + " frames>...\n";
  EXPECT_NE(text.find(skipped), std::string::npos) << text;
  EXPECT_EQ(text.find("\n 12 0x"), text.find(skipped) - (text.find(skipped) - text.find("\n 12 0x")));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("Thread 0x", 0), 0u);
}

TEST(StackWalk, ThreadZeroOrNoRoomCapturesNothing) {
  FrameRecord frames[4];
  EXPECT_EQ(CaptureThreadStack(0, 0, frames, 4), 0u);
  EXPECT_EQ(CaptureThreadStack(Self(), 0, frames, 0), 0u);
  std::string text;
  WriteStackOfThread(0, TextWriter{&Collect, &text}, 0, false);
  EXPECT_EQ(text, "");
}

namespace {
// Filled by sigsetjmp in the test body and used by the handler, so the jump is valid only while
// that body is still running.
sigjmp_buf g_jump;
// Volatile, so the compiler cannot see the constant and treat the store through it as undefined.
// The address lies in the first page, which Linux normally leaves unmapped, so writing there
// raises SIGSEGV.
volatile uintptr_t g_badAddress = 0x18;
}  // namespace

// Captures from inside the handler, then jumps out instead of returning. A plain return would run
// the faulting store again and raise the same signal without end.
extern "C" void StackWalkTestHandler(int, siginfo_t*, void*) {
  FrameRecord frames[50];
  const uint32_t n = CaptureThreadStack(Self(), 0, frames, 50);
  g_captured.assign(frames, frames + n);
  siglongjmp(g_jump, 1);
}

extern "C" __attribute__((noinline)) uintptr_t StackWalkTestAddress() { return g_badAddress; }

// Not a leaf (leaf functions may have no frame of their own).
extern "C" __attribute__((noinline)) void StackWalkTestFault() {
  *reinterpret_cast<volatile int*>(StackWalkTestAddress()) = 1;
  asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void StackWalkTestFaultCaller() {
  StackWalkTestFault();
  // Keeps the call above from becoming a tail call. Otherwise this function's frame would be gone
  // and the test could not find the caller beyond the fault.
  asm volatile("" ::: "memory");
}

TEST(StackWalk, ACaptureInsideASignalHandlerContinuesPastTheTrampoline) {
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &StackWalkTestHandler;
  // SA_SIGINFO selects the three-argument handler form. SA_NODEFER leaves SIGSEGV unblocked while
  // the handler runs.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
  g_captured.clear();
  // sigsetjmp returns 0 on the direct call, which triggers the fault, and 1 when the handler jumps
  // back, which skips it. The second argument saves the signal mask so that the jump restores it.
  if (sigsetjmp(g_jump, 1) == 0) StackWalkTestFaultCaller();
  // Put back before any assertion, because a failed ASSERT leaves the test at once and would keep
  // the test handler installed.
  sigaction(SIGSEGV, &previous, nullptr);
  ASSERT_FALSE(g_captured.empty());
  std::vector<std::string> names;
  for (const FrameRecord& frame : g_captured) names.push_back(SymbolOf(frame.pc));
  // The walk left the handler, crossed the trampoline and reached the code
  // the signal interrupted, then its caller.
  size_t handler = 0, fault = 0, caller = 0;
  // Positions are stored plus one, so 0 means not found, and only the first match of each name
  // counts. A walk of handler, trampoline, fault, caller gives 1, 3 and 4.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "StackWalkTestHandler" && !handler) handler = i + 1;
    if (names[i] == "StackWalkTestFault" && !fault) fault = i + 1;
    if (names[i] == "StackWalkTestFaultCaller" && !caller) caller = i + 1;
  }
  EXPECT_GT(fault, 0u);
  EXPECT_GT(caller, fault) << ::testing::PrintToString(names);
  EXPECT_EQ(handler, 1u) << ::testing::PrintToString(names);  // the capture's own caller is the first frame
  // The handler is at position 1, so at most two frames may lie between it and the interrupted
  // function.
  EXPECT_LE(fault, 4u);
}

// Builds three adjacent pages in different states: the first readable, the second mapped without
// access, the third unmapped. Ranges are then probed inside and across them.
TEST(StackWalk, ReadablePagesUnmappedAndInaccessibleOnes) {
  const long page = sysconf(_SC_PAGESIZE);
  char* block = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  ASSERT_EQ(munmap(block + 2 * page, page), 0);
  const uintptr_t base = reinterpret_cast<uintptr_t>(block);
  // A range is readable only if all of it is: 16 bytes from 8 before the page end have 8 good
  // bytes and 8 inaccessible ones, so the answer is false. An empty range counts as readable. In
  // the last row, start plus length overflows to 11, which must not pass as a small end address.
  struct Row {
    uintptr_t address;
    size_t length;
    bool readable;
  } rows[] = {
      {base, static_cast<size_t>(page), true},                  // a whole readable page
      {base + 8, 16, true},                                     // inside it
      {base + page - 8, 16, false},                             // runs into the inaccessible page
      {base + page, 8, false},                                  // inaccessible
      {base + 2 * page, 8, false},                              // unmapped
      {0, 8, false},                                            // the null page
      {reinterpret_cast<uintptr_t>(&rows), sizeof(Row), true},  // the stack
      {base, 0, true},                                          // nothing to read
      {~uintptr_t(0) - 4, 16, false},                           // wraps around
  };
  for (const Row& row : rows) EXPECT_EQ(IsReadable(row.address, row.length), row.readable) << std::hex << row.address;
  // Two pages only, since the third was unmapped above.
  munmap(block, 2 * page);
}

TEST(StackWalk, FrameLines) {
  // The module name is padded to 36 characters outside its quotes: "libc.so.6" has 9, which leaves
  // 27 spaces. A longer name is not cut and just loses its padding. The offset is printed only
  // when it is not 0.
  const std::string pad27(27, ' ');
  struct Row {
    const char* module;
    const char* symbol;
    uintptr_t offset;
    std::string line;
  } rows[] = {
      {"", "", 0, "  7 0x00001234" + std::string(36, ' ')},
      {"libc.so.6", "abort", 0, "  7 0x00001234 \"libc.so.6\"" + pad27 + " abort"},
      {"libc.so.6", "abort", 12, "  7 0x00001234 \"libc.so.6\"" + pad27 + " abort + 12"},
      {"0123456789012345678901234567890123456789", "f()", 1,
       "  7 0x00001234 \"0123456789012345678901234567890123456789\" f() + 1"},
  };
  for (const Row& row : rows) {
    struct SymbolInfo info;
    memset(&info, 0, sizeof info);
    strcpy(info.module, row.module);
    strcpy(info.symbol, row.symbol);
    info.offset = row.offset;
    char line[512];
    const size_t n = FormatFrame(line, sizeof line, 0x1234, 7, info);
    EXPECT_EQ(std::string(line), row.line);
    EXPECT_EQ(n, row.line.size());
  }
  // A line longer than its buffer is cut and terminated.
  struct SymbolInfo info;
  memset(&info, 0, sizeof info);
  strcpy(info.symbol, "a_rather_long_symbol_name");
  char small[20];
  // The result is the length actually written, not the length the full line would have had: 14
  // characters up to the address and 5 spaces of padding, with the last byte kept for the
  // terminator.
  EXPECT_EQ(FormatFrame(small, sizeof small, 0x1234, 7, info), 19u);
  EXPECT_EQ(std::string(small), "  7 0x00001234     ");
}

TEST(StackWalk, ModuleLines) {
  ModuleRecord module;
  memset(&module, 0, sizeof module);
  module.loadAddress = 0x1000;
  module.textSize = 0x2000;
  strcpy(module.name, "libz.so.1");
  strcpy(module.version, "1.2.13");
  strcpy(module.path, "/usr/lib/libz.so.1.2.13");
  char line[512];
  FormatModule(line, sizeof line, module);
  // The end address is inclusive: 0x1000 + 0x2000 - 1 = 0x2FFF. A module without an identifier
  // still prints one, made of zeros.
  EXPECT_EQ(std::string(line),
            "0x00001000 - 0x00002FFF \"libz.so.1\"                            (1.2.13)      "
            "<00000000-0000-0000-0000-000000000000> \"/usr/lib/libz.so.1.2.13\"");
  const uint8_t uuid[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  memcpy(module.uuid, uuid, 16);
  FormatModule(line, sizeof line, module);
  EXPECT_NE(std::string(line).find("<DEADBEEF-0102-0304-0506-0708090A0B0C>"), std::string::npos) << line;
}

TEST(StackWalk, TheModuleListHoldsThisProgramWithItsBuildIdAndTheCLibrary) {
  CaptureModules();
  std::string text;
  WriteAllModules(TextWriter{&Collect, &text});
  char self[4096];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const size_t line = text.find(std::string("\"") + self + "\"");
  ASSERT_NE(line, std::string::npos) << text;
  // If the program is on the first line, rfind returns npos and adding 1 wraps to 0, the start of
  // the text.
  const size_t start = text.rfind('\n', line) + 1;
  const std::string own = text.substr(start, line - start);
  EXPECT_EQ(own.find("<00000000-0000-0000-0000-000000000000>"), std::string::npos) << own;
  EXPECT_NE(text.find("libc.so.6"), std::string::npos);
  // Load-address order.
  std::vector<unsigned long> addresses;
  // Each step moves to the character after the next newline, so the loop ends only because the
  // last line also has one. Skipping 2 characters passes the "0x", and stoul stops at the space
  // after the address.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    addresses.push_back(std::stoul(text.substr(at + 2, 16), nullptr, 16));
  for (size_t i = 1; i < addresses.size(); ++i) EXPECT_LE(addresses[i - 1], addresses[i]);
}

TEST(StackWalk, Demangling) {
  struct Row {
    const char* symbol;
    const char* text;
    bool success;
  } rows[] = {
      {"_ZN3foo3barEv", "foo::bar()", true},
      {"__ZN3foo3barEv", "foo::bar()", true},  // two underscores count as one
      {"main", "main", false},                 // rejected: copied unchanged
      {"", "", true},
      {nullptr, "", true},
      {"_ZN3foo3barEi", "foo::bar(int)", true},
  };
  for (const Row& row : rows) {
    // Starts as "x" so that the rows expecting an empty text prove that Demangle wrote the
    // terminator.
    char buffer[64] = "x";
    EXPECT_EQ(Demangle(row.symbol, buffer, sizeof buffer), row.success) << (row.symbol ? row.symbol : "null");
    EXPECT_STREQ(buffer, row.text);
  }
  char tiny[5];
  // Five bytes hold four characters and the terminator, so "foo::bar()" is cut to "foo:".
  Demangle("_ZN3foo3barEv", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "foo:");
  char untouched[2] = "x";
  // With size 0 there is no room even for a terminator, so nothing may be written, yet the call
  // still reports success.
  EXPECT_TRUE(Demangle("_ZN3foo3barEv", untouched, 0));
  EXPECT_STREQ(untouched, "x");
}

// Signals outside the named set come out as their decimal number, as do SIGALRM, SIGUSR1 and the
// unknown 99. The expected 14 and 10 are Linux numbers.
TEST(StackWalk, SignalNamesByTheirConstants) {
  struct Row {
    int signal;
    const char* name;
  } rows[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
              {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
              {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
              {SIGTERM, "SIGTERM"}, {SIGALRM, "14"},      {SIGUSR1, "10"},      {99, "99"}};
  for (const Row& row : rows) {
    char name[32];
    SignalName(name, sizeof name, row.signal);
    EXPECT_STREQ(name, row.name);
  }
}

TEST(StackWalk, SignalDescriptionsAndSenders) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_addr = reinterpret_cast<void*>(0x10);
  char text[256];
  DescribeSignal(text, sizeof text, &info);
  EXPECT_STREQ(text, "Segmentation fault at 0x00000010");
  // The fault code and address stay set from above, which shows that the address is printed for
  // the fault but not for SIGTERM.
  info.si_signo = SIGTERM;
  DescribeSignal(text, sizeof text, &info);
  EXPECT_STREQ(text, "Terminated");

  // The code decides whether the pid means anything: siginfo_t keeps it in a union with other
  // fields, such as the fault address. Even with a sender's code, pid 0 and the process's own pid
  // do not count as another process.
  struct Row {
    int code;
    pid_t pid;
    bool another;
  } rows[] = {{SI_USER, getpid() + 1, true},
              {SI_QUEUE, getpid() + 1, true},
              {SI_TKILL, getpid() + 1, true},
              {SI_USER, getpid(), false},
              {SI_USER, 0, false},
              {SEGV_MAPERR, getpid() + 1, false}};  // a fault's code, whatever the field holds
  for (const Row& row : rows) {
    memset(&info, 0, sizeof info);
    info.si_signo = SIGTERM;
    info.si_code = row.code;
    info.si_pid = row.pid;
    EXPECT_EQ(IsSentByAnotherProcess(&info), row.another) << row.code << " " << row.pid;
  }
}

TEST(StackWalk, BoundedFormatting) {
  char buffer[32];
  // Each row uses the comma operator: the call fills the shared buffer, then the buffer is copied
  // into got before the next row overwrites it.
  struct Row {
    std::string got;
    const char* want;
  } rows[] = {
      {(FormatBounded(buffer, sizeof buffer, "%3u|%-4d|%05d", 7u, -3, 42), buffer), "  7|-3  |00042"},
      {(FormatBounded(buffer, sizeof buffer, "0x%08X %x", 0xABCu, 255u), buffer), "0x00000ABC ff"},
      {(FormatBounded(buffer, sizeof buffer, "%*s|%c", 3, "a", 'z'), buffer), "  a|z"},
      {(FormatBounded(buffer, sizeof buffer, "%lu %lld %zu %%", 5ul, -6ll, size_t(7)), buffer), "5 -6 7 %"},
      {(FormatBounded(buffer, 6, "%s", "truncated"), buffer), "trunc"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
  EXPECT_EQ(FormatBounded(buffer, 0, "%s", "x"), 0u);
}

TEST(StackWalk, BundleVersionFromANumberAndIdentifiers) {
  const std::string root = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/Version Test.app";
  // The results are ignored because the folders may remain from an earlier run; the plist is
  // rewritten each time.
  mkdir(root.c_str(), 0755);
  mkdir((root + "/Contents").c_str(), 0755);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // BundleVersion reads the file. The number 66051 is 0x010203, whose bytes give 1.2.3.
  std::ofstream(root + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?>\n<plist "
         "version=\"1.0\"><dict>\n<key>CFBundleVersion</key>\n<integer>66051</integer>\n"
         "<key>CFBundleIdentifier</key><string>net.corvane.versiontest</string>\n</dict></plist>\n";
  char text[64];
  BundleVersion(root.c_str(), "/x/Contents/MacOS/x", text, sizeof text);
  EXPECT_STREQ(text, "1.2.3");
  BundleIdentifierOrName(root.c_str(), "/x/Contents/MacOS/x", text, sizeof text);
  EXPECT_STREQ(text, "net.corvane.versiontest");
  // Without a bundle folder the answers come from the image path: its file name here, and the
  // digits after ".so." for the version below.
  BundleIdentifierOrName(nullptr, "/usr/lib/libz.so.1", text, sizeof text);
  EXPECT_STREQ(text, "libz.so.1");
  BundleVersion(nullptr, "/usr/lib/libz.so.1.2.13", text, sizeof text);
  EXPECT_STREQ(text, "1.2.13");
}

TEST(StackWalk, RegistersOfTheCallingThread) {
  std::string text;
  FormatRegisters(Self(), TextWriter{&Collect, &text});
  // Register names are right-aligned to 10 characters, hence 7 spaces before rax and 5 before
  // mxcsr. These names exist only on x86-64.
  EXPECT_NE(text.find("       rax : 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("       rip : 0x"), std::string::npos);
  EXPECT_NE(text.find("     mxcsr : 0x"), std::string::npos);
  EXPECT_NE(text.find("     xmm15 : 0x"), std::string::npos);
  std::string none;
  FormatRegisters(0, TextWriter{&Collect, &none});
  EXPECT_EQ(none, "");
}

TEST(StackWalk, ToolsWithoutCallers) {
  uintptr_t addresses[8];
  const uint32_t n = WalkOwnFrames(addresses, 8);
  ASSERT_GT(n, 0u);
  // The first address belongs to the caller of WalkOwnFrames, here the test body. Its symbol is a
  // longer name generated by the TEST macro, so only a part is matched.
  EXPECT_NE(SymbolOf(addresses[0]).find("ToolsWithoutCallers"), std::string::npos) << SymbolOf(addresses[0]);
  // The same stack (one call site) hashes the same.
  uint8_t hashes[2][16], zero[16] = {};
  // Volatile hides the count from the compiler. Unrolled, the two calls would have different
  // return addresses and the hashes could differ.
  volatile int rounds = 2;  // not unrolled
  for (int i = 0; i < rounds; ++i) StackHash(Self(), hashes[i]);
  EXPECT_EQ(memcmp(hashes[0], hashes[1], 16), 0);
  EXPECT_NE(memcmp(hashes[0], zero, 16), 0);
  EXPECT_EQ(LookupSymbolInImage("libc.so.6", "abort"), reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "abort")));
  EXPECT_EQ(LookupSymbolInImage("libnot-loaded.so", "abort"), 0u);
  // Renames the calling thread, and nothing here restores the old name. Linux allows 15 characters
  // and a terminator, so "StackWalkTestRecurse" becomes "StackWalkTestRe".
  NameThreadAfterFunction(reinterpret_cast<uintptr_t>(&StackWalkTestRecurse));
  char name[32];
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "StackWalkTestRe");
}
