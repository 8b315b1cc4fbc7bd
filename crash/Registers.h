#pragma once
// The processor's registers as a signal's context (ucontext_t) holds them,
// behind one interface with one file per architecture: RegistersX86_64.cpp,
// and RegistersOther.cpp where no reader is written (it answers "none").
// Everything here may run on the fatal path: it reads the context, and the
// stack only through SafeRead, formats into fixed buffers and writes through
// the caller's writer; no allocation, no loader, no locks.
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#include "crash/CrashCapture.h"
#include "crash/DebugReporter.h"

namespace Bootstrapper::CrashRegisters {

// The program counter, frame pointer and stack pointer of a context, as
// frame 0 of a walk. False when this architecture has no reader (then
// *out is left as it is).
bool ContextFrame(const ucontext_t* context, CrashCapture::FrameRecord* out);

// One step out of the kernel's signal frame, for a frame whose pc lies in
// the signal trampoline: the interrupted registers lie in the frame's
// context, found from its stack pointer.
enum class SignalFrameStep {
  kNotRead,  // this architecture does not read signal frames: walk on by frame pointer
  kStepped,  // *frame is now the interrupted frame
  kEnd,      // the frame cannot be read, or the interrupted pc is 0: the walk ends
};
SignalFrameStep StepOutOfSignalFrame(CrashCapture::FrameRecord* frame);

// The crash report's register lines for a context: the general registers
// ("%10s : 0x%016llx", five to a line, a blank line after the last), then,
// when the float state can be read, mxcsr and the vector registers. Nothing
// where no reader is written.
void WriteRegisterLines(const ucontext_t* context, CrashCapture::TextWriter writer);

// Copies a signal's context into `copy`, and its float state, when it has
// one, into `floatState`: the copy then points at that, else at none. True
// when the float state was copied.
bool CopyContext(const ucontext_t& context, ucontext_t* copy, struct _libc_fpstate* floatState);

// The registers of the core's exception log; all 0 where no reader is written.
Kobrinth::Debug::ExceptionRegisters ExceptionRegistersOf(const ucontext_t* context);

// The entries of the inspector report's register block, in the order
// printed: general registers, segments, trap number, then the float state's
// entries when it is given. The number stored (at most `capacity`).
struct RegisterEntry {
  const char* name;
  uint64_t value;
  int width;  // bytes
};
inline constexpr size_t kMaxRegisterEntries = 40;
size_t RegisterBlockEntries(const ucontext_t& context, const struct _libc_fpstate* floatState, RegisterEntry* out,
                            size_t capacity);

}  // namespace Bootstrapper::CrashRegisters
