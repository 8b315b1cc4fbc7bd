/*
 * Copies the calling thread's error chain into plain records, turning a null text into an empty
 * string, and drops the chain on request; a thread without a context gives an empty list.
 */
#include "archive/CoreServices.h"

namespace Kobrinth::Vexpak::Core {

std::vector<ErrorReport> GetErrorReports() {
  std::vector<ErrorReport> reports;
  Kobrinth::Debug::ErrorContext* context = Kobrinth::Debug::GetErrorContext();
  for (auto* r = context ? context->chain : nullptr; r; r = r->next)
    reports.push_back({r->code, r->severity, r->text ? r->text : ""});
  return reports;
}

void ClearErrorReports() {
  Kobrinth::Debug::ErrorContext* context = Kobrinth::Debug::GetErrorContext();
  if (context && context->chain) Kobrinth::Debug::SetErrorReport(nullptr);
}

}  // namespace Kobrinth::Vexpak::Core
