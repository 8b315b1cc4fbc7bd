#pragma once
// Error codes of the archive library (and of the streaming code that reports
// through it), the process-wide last error and the report helpers.
//
// Failing library calls store their code in one process-wide last error (not
// thread-local) and append a report (code, text, severity) to the calling
// thread's error context.  Codes are stable; new ones are appended.

#include <cstdint>

enum : uint32_t {
  KFILE_ERROR_FILE_NOT_FOUND = 2,
  KFILE_ERROR_INVALID_HANDLE = 6,
  KFILE_ERROR_END_OF_FILE = 38,
  KFILE_ERROR_INVALID_PARAMETER = 87,
  KFILE_ERROR_FILE_IO_ERROR = 104,
  KFILE_ERROR_NOT_ARCHIVE = 108,
  KFILE_ERROR_INVALID_PARAMETERS = 110,
  KFILE_ERROR_PATCH_FAILED = 131,
  KFILE_ERROR_BAD_PATHNAME = 161,
  KFILE_ERROR_FILE_INVALID = 1006,
  KFILE_ERROR_NOT_AUTHENTICATED = 1244,
  KFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
  KFILE_ERROR_COPY_READ_FAILED = 2002,
  KFILE_ERROR_COPY_WRITE_FAILED = 2003,
  KFILE_ERROR_OPEN_FAILED = 2012,
  KFILE_ERROR_NOT_LOCAL = 2100,
  KFILE_ERROR_INIT_TABLE = 2200,
  KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES = 2201,
};

// The process-wide last error of the archive library.  Non-blocking.
uint32_t KFileGetLastError();
void KFileSetLastError(uint32_t code);

namespace Kobrinth::Vexpak {

// One row of the code table: the code and its name ("KFILE_ERROR_...").
struct ErrorCodeInfo {
  uint32_t code;
  const char* name;
};

// All codes of the library, in ascending order.
const ErrorCodeInfo* GetErrorCodeTable(uint32_t* count);

// The name of a code, or null for a code without a name.
const char* GetErrorCodeName(uint32_t code);

// Formats the text into a 1024-byte buffer (cut at 1023 characters) and
// appends it to the calling thread's error context with the code and the
// severity.  Does not touch the last error.
void Report(uint32_t code, int32_t severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The usual failure of a library call: last error := code, then a report
// with severity 4.
void Fail(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Kobrinth::Vexpak
