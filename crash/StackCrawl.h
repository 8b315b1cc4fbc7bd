#pragma once
// Code addresses of the running process as function names, for diagnostic
// text: the loaded image holding the address is found, that image's symbol
// table is read from its file on first need (every offset and count checked
// against the file's size), the symbols read so far are kept in one sorted
// table, and mangled names go through the system's demangler (c++filt),
// run once as a child on a pseudo-terminal and kept for later requests.
// Every failure degrades the answer: no image or symbol gives an empty
// name, no demangler gives the mangled name. All state is behind one
// recursive mutex; the demangler is waited for at most the read time-out per
// byte. Not for a crashed process (it allocates and locks).

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace System_StackCrawl {

struct ImageSegment {
  uintptr_t header = 0;        // the image's load bias (its ELF header's place)
  std::string path;            // real path of the image file
  std::string segmentName;     // "LOAD<n>": the n-th loadable segment
  uintptr_t segmentStart = 0;  // where the segment lies in memory
  uintptr_t segmentSize = 0;
  uintptr_t fileAddress = 0;  // the segment's address in the file
};

// Writes the demangled name of the function holding `address` into `name`
// ("" when none) and its distance from the function's start into *offset.
// `module` is only cleared; *extra is set to 0 only when no symbol is found.
void SymbolizeAddress(uintptr_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
                      uint32_t* extra);
// The last table entry not above `address`: "%s + %d" when it has a name.
bool LookupSymbol(uintptr_t address, char* buffer, size_t size);
// The loaded image and segment holding `address`; false when none does.
bool FindImageForAddress(uintptr_t address, ImageSegment* out);
// Adds the symbols of the segment, read from the image file, to the table.
// False for a file under 4,096 bytes, of another machine, or malformed.
bool LoadImageSymbols(const ImageSegment& segment);
const char* InternString(const char* text);
// A stripped image (no symbol table of its own) is named from its debug
// file, found by its GNU build id as <root>/.build-id/<2 hex>/<rest>.debug
// under the debug roots: the build's own debug folder (where the bundles'
// stripped programs keep theirs), then "/usr/lib/debug". The debug file
// found for an image ("" when none), and the roots in use.
std::string DebugFileFor(const std::string& imagePath);
void SetDebugRoots(const std::vector<std::string>& roots);
std::vector<std::string> DebugRoots();
// The reader behind LoadImageSymbols, over an image file's bytes: the
// segment's function symbols (address, name) in address order, ending with
// the segment's end marker (its last address, name ""); false when the
// bytes are not an image of this machine.
bool ReadSegmentSymbols(const uint8_t* data, size_t size, const ImageSegment& segment,
                        std::vector<std::pair<uintptr_t, std::string>>* out);

// The demangler's pseudo-terminal (master descriptor or -1), a line to it
// and a line from it (bounded by the read time-out; a longer line is read to
// its end and cut).
int CreatePseudoTTY(const char* program, const char* const* arguments, int count);
bool WriteLine(int fd, const char* text);
bool ReadLine(int fd, char* buffer, size_t size);

// How long ReadLine waits for the next byte (2,000 ms unless set).
void SetReadTimeoutMs(int milliseconds);

// The text of one frame for the core's diagnostic records:
// "<function> + <distance>", or the core's raw address line when no name
// is known; and installing it as the core's symboliser (the archive log
// record's stack lines), which the crash handler does when it registers.
void SymbolizeFrameText(void* address, char* buffer, size_t size);
void InstallAsCoreSymbolizer();

// The clean-up: ends the demangler child (waiting for it) and frees the
// symbol table and the name pool. Names pooled before are invalid after it;
// a later call starts from nothing.
void Cleanup();

// ---- thread dumps and frame captures (no callers in the program) ----

// Writes the stacks of threads as text: with flag bit 0 every other thread
// is held still while its return addresses are taken and every thread is
// dumped, else only the calling one. Each thread gets up to 256 frames,
// kept to `maxFrames` when that is not 0; the calling thread's first
// `skipFrames` frames are left out. Per thread (index from 0):
// "Thread %d 0x%08x%s\n" (its id, " (Current)" for the calling thread), per
// frame "%3d 0x%08llx %s+%u\n" when SymbolizeAddress names it, else
// "%3d 0x%08llx\n", then "\n\n\n". "" when the thread list cannot be read in
// the holding mode.
inline constexpr uint32_t kDumpAllThreads = 1;
std::string DumpThreads(uint32_t flags, uint32_t maxFrames, uint32_t skipFrames);
// One thread's part of the dump.
void WriteThreadStack(std::string& out, int index, pid_t thread, bool current, const uintptr_t* frames, uint32_t count);
// The return addresses of a thread by its frame pointers, the innermost
// first: the calling thread from its caller on, another thread only while it
// is held still (else none). At most `capacity` (and 256).
uint32_t CaptureFrames(pid_t thread, uintptr_t* frames, uint32_t capacity);
// A thread's frames (0: the calling thread); another thread is held still
// for the moment of the capture.
uint32_t CaptureThreadFrames(pid_t thread, uintptr_t* frames, uint32_t capacity);
// As CaptureThreadFrames, at most 50 frames.
uint32_t CaptureThread(pid_t thread, uintptr_t* frames, uint32_t capacity);
// Appends `blanks` blanks, the line and a line feed to a report text.
void IndentLine(std::string& report, int blanks, const char* line);
// Stores the caller's return address, frame pointer and stack pointer,
// then traps (SIGTRAP; with a handler that returns, the caller goes on).
struct TrapFrame {
  uintptr_t returnAddress = 0;
  uintptr_t framePointer = 0;
  uintptr_t stackPointer = 0;
};
void TrapWithFrame();
TrapFrame LastTrapFrame();
// Beside them: whether four bytes at an address can be read, replacing
// every occurrence of a text, and two bounded formatters (64 and 1,088
// bytes with the NUL).
bool CanReadWord(uintptr_t address);
std::string ReplaceText(const std::string& text, const std::string& from, const std::string& to);
std::string FormatShort(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatLong(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests: the demangler program ("/usr/bin/c++filt" by default; changing it
// closes the channel) and how often a demangler child was started.
void SetDemanglerPath(const std::string& path);
int DemanglerStarts();
// The running demangler child's process id, -1 when none.
int DemanglerChild();

}  // namespace System_StackCrawl
