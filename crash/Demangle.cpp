// C++ names made readable by the runtime's demangler.
// Runs on the fatal path and allocates: __cxa_demangle takes its buffer
// from malloc, the one exception to the fatal path's rules. The 16 MiB
// reserve released at the start of an event and the watchdog cover it. No
// loader, no locks of its own.
#include <cxxabi.h>
#include <stdlib.h>

#include "crash/CrashCapture.h"
#include "crash/CrashText.h"

namespace Bootstrapper::CrashCapture {

using CrashText::CopyText;

bool Demangle(const char* symbol, char* buffer, size_t size) {
  if (size == 0 || !buffer) return true;
  buffer[0] = 0;
  if (!symbol || !symbol[0]) return true;
  if (symbol[0] == '_' && symbol[1] == '_') ++symbol;
  int status = -1;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    CopyText(buffer, size, demangled);
    free(demangled);
    return true;
  }
  free(demangled);
  CopyText(buffer, size, symbol);
  return false;
}

}  // namespace Bootstrapper::CrashCapture
