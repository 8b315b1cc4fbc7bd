/*
 * Stores the last error in one atomic and turns printf-style arguments into reports for the core.
 * Report and Fail each open their own argument list and pass it to VReport, which does the
 * formatting and the hand-over; the two differ in who picks the severity and in whether the last
 * error changes. The constant code table backs both the name lookup and callers that walk the rows
 * themselves.
 */
#include "archive/Errors.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "archive/CoreServices.h"

namespace {
// Relaxed access keeps the value itself free of data races but orders no other memory, and a later
// failure on another thread replaces it.
std::atomic<uint32_t> g_lastError{0};

void VReport(uint32_t code, int32_t severity, const char* format, va_list args) {
  // A 2000-character result leaves 1023 characters and the terminating null. The buffer is on the
  // stack, so the text is valid only during the ReportError call.
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  Kobrinth::Vexpak::Core::ReportError(static_cast<int32_t>(code), text, severity);
}
}  // namespace

uint32_t KFileGetLastError() { return g_lastError.load(std::memory_order_relaxed); }
void KFileSetLastError(uint32_t code) { g_lastError.store(code, std::memory_order_relaxed); }

namespace Kobrinth::Vexpak {

namespace {
// A new row belongs where its number falls, because callers are promised ascending order; the
// count follows from the array's size.
constexpr ErrorCodeInfo kCodes[] = {
    {KFILE_ERROR_FILE_NOT_FOUND, "KFILE_ERROR_FILE_NOT_FOUND"},
    {KFILE_ERROR_INVALID_HANDLE, "KFILE_ERROR_INVALID_HANDLE"},
    {KFILE_ERROR_END_OF_FILE, "KFILE_ERROR_END_OF_FILE"},
    {KFILE_ERROR_INVALID_PARAMETER, "KFILE_ERROR_INVALID_PARAMETER"},
    {KFILE_ERROR_FILE_IO_ERROR, "KFILE_ERROR_FILE_IO_ERROR"},
    {KFILE_ERROR_NOT_ARCHIVE, "KFILE_ERROR_NOT_ARCHIVE"},
    {KFILE_ERROR_INVALID_PARAMETERS, "KFILE_ERROR_INVALID_PARAMETERS"},
    {KFILE_ERROR_PATCH_FAILED, "KFILE_ERROR_PATCH_FAILED"},
    {KFILE_ERROR_BAD_PATHNAME, "KFILE_ERROR_BAD_PATHNAME"},
    {KFILE_ERROR_FILE_INVALID, "KFILE_ERROR_FILE_INVALID"},
    {KFILE_ERROR_NOT_AUTHENTICATED, "KFILE_ERROR_NOT_AUTHENTICATED"},
    {KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "KFILE_ERROR_CANNOT_CREATE_COPY_FILE"},
    {KFILE_ERROR_COPY_READ_FAILED, "KFILE_ERROR_COPY_READ_FAILED"},
    {KFILE_ERROR_COPY_WRITE_FAILED, "KFILE_ERROR_COPY_WRITE_FAILED"},
    {KFILE_ERROR_OPEN_FAILED, "KFILE_ERROR_OPEN_FAILED"},
    {KFILE_ERROR_NOT_LOCAL, "KFILE_ERROR_NOT_LOCAL"},
    {KFILE_ERROR_INIT_TABLE, "KFILE_ERROR_INIT_TABLE"},
    {KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES, "KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES"},
};
}  // namespace

const ErrorCodeInfo* GetErrorCodeTable(uint32_t* count) {
  if (count) *count = sizeof kCodes / sizeof kCodes[0];
  return kCodes;
}

const char* GetErrorCodeName(uint32_t code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.name;
  // A code without a row, such as 3, ends here, so a caller must test for null before printing the
  // name.
  return nullptr;
}

void Report(uint32_t code, int32_t severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VReport(code, severity, format, args);
  va_end(args);
}

void Fail(uint32_t code, const char* format, ...) {
  KFileSetLastError(code);
  va_list args;
  va_start(args, format);
  VReport(code, Core::kSeverityArchive, format, args);
  va_end(args);
}

}  // namespace Kobrinth::Vexpak
