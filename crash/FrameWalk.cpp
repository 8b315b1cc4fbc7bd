// Stack walks by frame pointer: the first frame of a thread (its own, or the
// registers recorded for a held one), steps up the chain and across the
// signal trampoline, a thread's frames with the skipped count kept, the
// thread whose stack holds a code range, the stack hash.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks; memory is read only through SafeRead, so a broken chain ends the
// walk instead of faulting; the signal trampoline is found once, when the
// module list is taken. What is particular to the processor (the registers
// of a context, the kernel's signal frame) is in Registers.h.
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "core/MD5.h"
#include "crash/CaptureInternal.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "crash/Registers.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Bootstrapper::CrashCapture {

namespace Raw = Kobrinth::Platform::Raw;
using CrashText::CopyText;
using namespace Internal;

namespace {

constexpr uint32_t kMaxWalk = 100000;

std::atomic<uintptr_t> g_trampoline{0};

void ProbeHandler(int) {}

}  // namespace

namespace Internal {

uintptr_t SignalTrampoline() {
  uintptr_t known = g_trampoline.load(std::memory_order_acquire);
  if (known) return known;
  // The C library puts its own restorer into every handler it installs;
  // the kernel hands it back when the action is read.
  struct sigaction probe, previous, read;
  memset(&probe, 0, sizeof probe);
  probe.sa_handler = ProbeHandler;
  const int signal = SIGRTMIN + 8;
  if (sigaction(signal, &probe, &previous) != 0) return 0;
  sigaction(signal, &previous, &read);
  uintptr_t restorer = reinterpret_cast<uintptr_t>(read.sa_restorer);
  g_trampoline.store(restorer, std::memory_order_release);
  return restorer;
}

bool InTrampoline(uintptr_t pc) {
  const uintptr_t trampoline = g_trampoline.load(std::memory_order_acquire);
  return trampoline && pc >= trampoline && pc < trampoline + 16;
}

}  // namespace Internal

bool IsReadable(uintptr_t address, size_t length) {
  if (length == 0) return true;
  if (address + length < address) return false;
  const uintptr_t page = 4096;
  char byte;
  for (uintptr_t at = address; at < address + length; at = (at & ~(page - 1)) + page) {
    if (!Raw::SafeRead(at, &byte, 1)) return false;
  }
  return Raw::SafeRead(address + length - 1, &byte, 1);
}

__attribute__((noinline)) bool InitialFrame(ThreadId thread, FrameRecord* out) {
  *out = FrameRecord();
  if (thread == static_cast<ThreadId>(Raw::GetTid())) {
    const uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t words[2];
    if (!Raw::SafeRead(fp, words, sizeof words)) return false;
    out->pc = words[1];
    out->fp = words[0];
    out->sp = fp + sizeof(uintptr_t);
    return true;
  }
  const ucontext_t* context = static_cast<const ucontext_t*>(ThreadContext(thread));
  if (!context) return false;
  return CrashRegisters::ContextFrame(context, out) && out->pc != 0;
}

bool StepFrame(FrameRecord* frame) {
  if (InTrampoline(frame->pc)) {
    switch (CrashRegisters::StepOutOfSignalFrame(frame)) {
      case CrashRegisters::SignalFrameStep::kStepped: return true;
      case CrashRegisters::SignalFrameStep::kEnd: return false;
      case CrashRegisters::SignalFrameStep::kNotRead: break;
    }
  }
  uintptr_t words[2];
  if (frame->fp == 0 || frame->fp % sizeof(uintptr_t) != 0 || !Raw::SafeRead(frame->fp, words, sizeof words))
    return false;
  const uintptr_t saved = words[0];
  const uintptr_t returnAddress = words[1];
  // Into the trampoline the saved frame pointer is the interrupted code's,
  // which may lie on another stack.
  if (returnAddress == 0) return false;
  // A saved frame pointer that does not lead further up (code built
  // without frame pointers) still leaves this frame's return address: it
  // is the last frame of the walk.
  const bool chained = InTrampoline(returnAddress) || (saved > frame->fp && saved % sizeof(uintptr_t) == 0);
  frame->ordinal += 1;
  frame->pc = returnAddress;
  frame->sp = frame->fp + 2 * sizeof(uintptr_t);
  frame->fp = chained ? saved : 0;
  return true;
}

__attribute__((noinline)) uint32_t CaptureThreadStack(ThreadId thread, uint32_t skip, FrameRecord* frames,
                                                      uint32_t capacity) {
  if (thread == 0 || capacity == 0 || !frames) return 0;
  SignalTrampoline();
  if (thread == static_cast<ThreadId>(Raw::GetTid())) ++skip;
  FrameRecord frame;
  if (!InitialFrame(thread, &frame)) return 0;
  const uint32_t keep = static_cast<uint32_t>(static_cast<float>(capacity) * 0.75f);
  const uint32_t head = capacity - keep;
  uint32_t stored = 0;
  uint32_t steps = 0;
  do {
    if (skip > 0) {
      --skip;
      continue;
    }
    FrameRecord record = frame;
    record.ordinal = stored;
    if (stored < capacity) {
      frames[stored] = record;
    } else if (capacity > head + 1) {
      memmove(&frames[head], &frames[head + 1], sizeof(FrameRecord) * (capacity - head - 1));
      frames[capacity - 1] = record;
    } else {
      frames[capacity - 1] = record;
    }
    ++stored;
  } while (++steps < kMaxWalk && StepFrame(&frame));
  return stored < capacity ? stored : capacity;
}

ThreadId FindThreadWithCodeRange(uintptr_t start, size_t size) {
  if (!start) return 0;
  if (size == 0) size = 1;
  pid_t tids[Kobrinth::Platform::kMaxSuspendedThreads];
  const size_t count = Raw::ListThreads(tids, Kobrinth::Platform::kMaxSuspendedThreads);
  for (size_t i = 0; i < count; ++i) {
    const ThreadId thread = static_cast<ThreadId>(tids[i]);
    FrameRecord frames[50];
    const uint32_t n = CaptureThreadStack(thread, 0, frames, 50);
    for (uint32_t f = 0; f < n; ++f) {
      if (frames[f].pc >= start && frames[f].pc < start + size) return thread;
    }
    // Code built without frame pointers leaves the chain: look for a return
    // address into the range among the words of the stack itself.
    FrameRecord first;
    if (!InitialFrame(thread, &first) || first.sp == 0) continue;
    uintptr_t words[64];
    for (uintptr_t at = first.sp & ~uintptr_t(7); at < (first.sp & ~uintptr_t(7)) + 64 * 1024; at += sizeof words) {
      if (!Raw::SafeRead(at, words, sizeof words)) break;
      for (uintptr_t word : words) {
        if (word > start && word < start + size) return thread;
      }
    }
  }
  return 0;
}

void StackHash(ThreadId thread, uint8_t digest[16]) {
  memset(digest, 0, 16);
  FrameRecord frames[50];
  const uint32_t count = CaptureThreadStack(thread, 0, frames, 50);
  Kobrinth::MD5::Context context;
  Kobrinth::MD5::Init(&context);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = static_cast<uint32_t>(ImageOffset(frames[i].pc));
    const uint8_t bytes[4] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
    Kobrinth::MD5::Update(&context, bytes, 4);
  }
  Kobrinth::MD5::Final(&context, digest);
}

__attribute__((noinline)) uint32_t WalkOwnFrames(uintptr_t* addresses, uint32_t capacity) {
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uint32_t count = 0;
  while (count < capacity && addresses) {
    uintptr_t words[2];
    if (!IsReadable(fp, sizeof words) || !Raw::SafeRead(fp, words, sizeof words) || words[1] == 0) break;
    addresses[count++] = words[1];
    if (words[0] <= fp || words[0] % sizeof(uintptr_t)) break;
    fp = words[0];
  }
  return count;
}

}  // namespace Bootstrapper::CrashCapture
