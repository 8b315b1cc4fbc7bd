// A library whose constructor faults: opening it crashes the process while
// the dynamic loader holds its lock (the crash-report tests open it).
#include <stdint.h>

volatile uintptr_t g_faultingLibraryAddress = 0x10;

__attribute__((constructor)) static void FaultWhileLoading() {
  *reinterpret_cast<volatile int*>(g_faultingLibraryAddress) = 1;
}
