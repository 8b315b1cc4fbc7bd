#pragma once
// Looks through the calling thread's error chain for the streaming tests.

#include <cstring>

#include "core/ErrorContext.h"

namespace streamtest {

// How many reports in the thread's error chain contain text.
inline int ChainCount(const char* text) {
  int n = 0;
  auto* ctx = Kobrinth::Debug::GetErrorContext();
  for (auto* r = ctx ? ctx->chain : nullptr; r; r = r->next)
    if (r->text && std::strstr(r->text, text)) ++n;
  return n;
}

// Whether a report in the thread's error chain contains text.
inline bool ChainHas(const char* text) { return ChainCount(text) > 0; }

}  // namespace streamtest
