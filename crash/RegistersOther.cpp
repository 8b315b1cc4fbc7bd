// The register reader of an architecture without one written here: no
// frame from a context, signal frames walked by frame pointer, no register
// lines, a context copied without its float state. Runs on the fatal path;
// it only copies, so it keeps every rule (no allocation, loader or locks).
#include "crash/Registers.h"

#if !defined(__x86_64__)

#include <string.h>

namespace Bootstrapper::CrashRegisters {

bool ContextFrame(const ucontext_t*, CrashCapture::FrameRecord*) { return false; }

SignalFrameStep StepOutOfSignalFrame(CrashCapture::FrameRecord*) { return SignalFrameStep::kNotRead; }

void WriteRegisterLines(const ucontext_t*, CrashCapture::TextWriter) {}

bool CopyContext(const ucontext_t& context, ucontext_t* copy, struct _libc_fpstate*) {
  memcpy(copy, &context, sizeof *copy);
  return false;
}

Kobrinth::Debug::ExceptionRegisters ExceptionRegistersOf(const ucontext_t*) { return {}; }

size_t RegisterBlockEntries(const ucontext_t&, const struct _libc_fpstate*, RegisterEntry*, size_t) { return 0; }

}  // namespace Bootstrapper::CrashRegisters

#endif  // !__x86_64__
