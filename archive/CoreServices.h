#pragma once
// The core services the archive library uses, gathered in one narrow header
// over the project's core (error context, the thread's file-API error code,
// recursive mutex, lookup3 hash).  Nothing here blocks except Mutex::lock;
// nothing throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ErrorContext.h"
#include "core/Hash.h"
#include "core/Mutex.h"

namespace Kobrinth::Vexpak::Core {

// Severity of the archive library's own reports; file-level failures of
// archive creation and the align layer's range error use 1.
inline constexpr int kSeverityArchive = 4;
inline constexpr int kSeverityFileLevel = 1;

// Appends a report to the calling thread's error chain (core error context).
inline void ReportError(int32_t code, const char* text, int32_t severity) {
  Kobrinth::Debug::ReportError(code, text, severity);
}

// The calling thread's file-API error code (first word of its error context).
inline uint32_t GetFileApiError() { return static_cast<uint32_t>(Kobrinth::File::GetLastError()); }
inline void SetFileApiError(uint32_t code) { Kobrinth::File::SetLastError(static_cast<int32_t>(code)); }

// One report of the calling thread's chain, as tests and diagnostics see it.
struct ErrorReport {
  int32_t code = 0;
  int32_t severity = 0;
  std::string text;
};

// The calling thread's reports, newest first.
std::vector<ErrorReport> GetErrorReports();
// Drops the calling thread's reports.
void ClearErrorReports();

using Mutex = Kobrinth::Lock::Mutex;

inline void HashLittle2(const void* bytes, size_t length, uint32_t* primary, uint32_t* secondary) {
  Kobrinth::Hash::HashLittle2(bytes, length, primary, secondary);
}

}  // namespace Kobrinth::Vexpak::Core
