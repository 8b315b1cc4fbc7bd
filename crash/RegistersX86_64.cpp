// The x86-64 reader of a signal's context: registers by their ucontext
// slots, the kernel's signal frame, and the register texts of the crash
// report and of the core's debug reports.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks; memory outside the context is read only through SafeRead (and
// IsReadable), text is formatted by FormatBounded into fixed buffers.
#include "crash/Registers.h"

#if defined(__x86_64__)

#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <ucontext.h>

#include "crash/CaptureInternal.h"
#include "platform/RawSystem.h"

namespace Bootstrapper::CrashRegisters {

namespace Raw = Kobrinth::Platform::Raw;
using CrashCapture::FormatBounded;
using CrashCapture::FrameRecord;
using CrashCapture::IsReadable;
using CrashCapture::TextWriter;
using CrashCapture::Internal::Emit;

// Turns the register slots of a ucontext_t into the forms the crash code uses: a frame for a stack
// walk, report lines, a copy that stands alone, and two register sets for debug reports.
// ContextFrame starts a walk at the interrupted code, and StepOutOfSignalFrame does the same in
// mid-walk, when StepFrame finds the pc in the trampoline. The other functions serve the reports
// and share no state with the walk. Contexts handed in directly must not be null, since their
// slots are indexed without a check; only a context found on a walked stack goes through SafeRead.
bool ContextFrame(const ucontext_t* context, FrameRecord* out) {
  out->pc = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  out->fp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
  out->sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  out->ordinal = 0;
  return true;
}

// Relies on frame->sp pointing just past the return slot, as StepFrame leaves it: with a handler's
// fp at 0x1000, the trampoline's address is at 0x1008 and the context starts at 0x1010.
SignalFrameStep StepOutOfSignalFrame(FrameRecord* frame) {
  // The kernel's signal frame: the interrupted registers follow the
  // restorer's return slot.
  const uintptr_t context = frame->sp;
  // All three registers are read before *frame is touched, so kEnd leaves the caller's frame as it
  // was.
  long long registers[3];
  if (!Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RIP * sizeof(long long), &registers[0],
                     sizeof(long long)) ||
      !Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RBP * sizeof(long long), &registers[1],
                     sizeof(long long)) ||
      !Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RSP * sizeof(long long), &registers[2],
                     sizeof(long long)))
    return SignalFrameStep::kEnd;
  if (registers[0] == 0) return SignalFrameStep::kEnd;
  frame->ordinal += 1;
  frame->pc = static_cast<uintptr_t>(registers[0]);
  // The interrupted code may have run on another stack, so fp and sp are taken as found, without
  // the check StepFrame makes that the chain leads upwards.
  frame->fp = static_cast<uintptr_t>(registers[1]);
  frame->sp = static_cast<uintptr_t>(registers[2]);
  return SignalFrameStep::kStepped;
}

void WriteRegisterLines(const ucontext_t* context, TextWriter writer) {
  // The table sets the print order; index is the slot in gregs, which is ordered differently. Its
  // values are constants, so the static needs no initialisation at run time, and thus no lock.
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX},       {"rdi", REG_RDI},
                    {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},    {"r8", REG_R8},         {"r9", REG_R9},
                    {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13},       {"r14", REG_R14},
                    {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL}, {"csgsfs", REG_CSGSFS}, {"err", REG_ERR}};
  char line[768];
  size_t at = 0;
  const size_t count = sizeof kRegisters / sizeof kRegisters[0];
  for (size_t i = 0; i < count; ++i) {
    // With 20 registers the last one (i = 19) also ends a line of five, so the format tests last
    // first to get the blank line.
    const bool last = i + 1 == count;
    const bool endOfLine = (i % 5) == 4;
    at += FormatBounded(line + at, sizeof line - at,
                        last        ? "%10s : 0x%016llx\n\n"
                        : endOfLine ? "%10s : 0x%016llx\n"
                                    : "%10s : 0x%016llx",
                        kRegisters[i].name,
                        static_cast<unsigned long long>(context->uc_mcontext.gregs[kRegisters[i].index]));
    // The buffer is emitted once per line and refilled from the start. An entry takes 31
    // characters, so five and their newlines stay far below 768.
    if (endOfLine || last) {
      Emit(writer, line);
      at = 0;
    }
  }
  // The float state lies behind a pointer, outside the context itself, so it is probed first. If
  // it is absent or unreadable, the report keeps the general registers already written.
  const struct _libc_fpstate* fp = context->uc_mcontext.fpregs;
  if (!fp || !IsReadable(reinterpret_cast<uintptr_t>(fp), sizeof *fp)) return;
  FormatBounded(line, sizeof line, "%10s : 0x%08x%10s : 0x%08x\n\n", "mxcsr", fp->mxcsr, "mxcsrmask", fp->mxcr_mask);
  Emit(writer, line);
  // Two registers to a line, eight lines for xmm0 to xmm15. The four 32-bit elements are printed
  // from the lowest up.
  for (int r = 0; r < 16; r += 2) {
    char a[8], b[8];
    FormatBounded(a, sizeof a, "xmm%d", r);
    FormatBounded(b, sizeof b, "xmm%d", r + 1);
    const uint32_t* x = fp->_xmm[r].element;
    const uint32_t* y = fp->_xmm[r + 1].element;
    FormatBounded(line, sizeof line, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x%10s : 0x%08x 0x%08x 0x%08x 0x%08x\n", a, x[0],
                  x[1], x[2], x[3], b, y[0], y[1], y[2], y[3]);
    Emit(writer, line);
  }
}

// floatState must have room whenever the context has a float state, and must live as long as the
// copy, which points into it.
bool CopyContext(const ucontext_t& context, ucontext_t* copy, struct _libc_fpstate* floatState) {
  memcpy(copy, &context, sizeof *copy);
  const bool withFloatState = context.uc_mcontext.fpregs != nullptr;
  if (withFloatState) memcpy(floatState, context.uc_mcontext.fpregs, sizeof *floatState);
  // The memcpy also copied the pointer to the original float state, which may lie in a signal
  // frame that is gone when the copy is read, so it is replaced in both cases.
  copy->uc_mcontext.fpregs = withFloatState ? floatState : nullptr;
  return withFloatState;
}

// The fields bear 32-bit names but are filled from the 64-bit registers, as eax from RAX and eip
// from RIP. R8 to R15 are not passed on.
Kobrinth::Debug::ExceptionRegisters ExceptionRegistersOf(const ucontext_t* context) {
  Kobrinth::Debug::ExceptionRegisters r;
  const greg_t* g = context->uc_mcontext.gregs;
  r.eax = static_cast<uint64_t>(g[REG_RAX]);
  r.ebx = static_cast<uint64_t>(g[REG_RBX]);
  r.ecx = static_cast<uint64_t>(g[REG_RCX]);
  r.edx = static_cast<uint64_t>(g[REG_RDX]);
  r.edi = static_cast<uint64_t>(g[REG_RDI]);
  r.esi = static_cast<uint64_t>(g[REG_RSI]);
  r.esp = static_cast<uint64_t>(g[REG_RSP]);
  r.ebp = static_cast<uint64_t>(g[REG_RBP]);
  r.eip = static_cast<uint64_t>(g[REG_RIP]);
  r.eflags = static_cast<uint64_t>(g[REG_EFL]);
  return r;
}

size_t RegisterBlockEntries(const ucontext_t& context, const struct _libc_fpstate* floatState, RegisterEntry* out,
                            size_t capacity) {
  size_t count = 0;
  // Entries beyond capacity are dropped, and the count returned covers only those stored. The full
  // block is 20 wide registers, 4 segment and trap entries and 6 float entries: 30, within
  // kMaxRegisterEntries.
  auto add = [&](const char* name, uint64_t value, int width) {
    if (count < capacity) out[count++] = RegisterEntry{name, value, width};
  };
  const greg_t* g = context.uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } kWide[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX},    {"RDX", REG_RDX}, {"RSI", REG_RSI},
               {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},    {"R8", REG_R8},   {"R9", REG_R9},
               {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12},    {"R13", REG_R13}, {"R14", REG_R14},
               {"R15", REG_R15}, {"RIP", REG_RIP}, {"RFLAGS", REG_EFL}, {"CR2", REG_CR2}, {"ERR", REG_ERR}};
  for (const auto& wide : kWide) add(wide.name, static_cast<uint64_t>(g[wide.index]), 8);
  // One slot packs the selectors in 16-bit fields, CS lowest, then GS, then FS: 0x002B000000000033
  // gives CS 0x33, GS 0 and FS 0. The top field is not reported.
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  add("CS", segments & 0xFFFF, 2);
  add("GS", (segments >> 16) & 0xFFFF, 2);
  add("FS", (segments >> 32) & 0xFFFF, 2);
  add("TRAPNO", static_cast<uint64_t>(g[REG_TRAPNO]) & 0xFFFFFFFFu, 4);
  if (floatState) {
    add("FCW", floatState->cwd, 2);
    add("FSW", floatState->swd, 2);
    add("FTW", static_cast<uint64_t>(floatState->ftw & 0xFF), 1);  // the abridged tag byte
    add("FOP", floatState->fop, 2);
    add("MXCSR", floatState->mxcsr, 4);
    add("MXMASK", floatState->mxcr_mask, 4);
  }
  return count;
}

}  // namespace Bootstrapper::CrashRegisters

#endif  // __x86_64__
