#pragma once
// Checks of names that come out of an archive before they touch the disk.
// An archive's names are untrusted: an extractor joins them under its target
// folder only through MakeSafeArchivePath, which refuses every name that
// could lead outside it.  Pure functions; no IO, no locking.

#include <cstddef>
#include <string>

namespace Kobrinth::Vexpak {

// Why a name was refused (kSafeNameOk when it was accepted).
enum SafeNameResult : int {
  kSafeNameOk = 0,
  kSafeNameEmpty,          // empty name, or one with an empty component ("a//b", "a/")
  kSafeNameAbsolute,       // starts with a separator
  kSafeNameDrivePrefix,    // "C:", "C:\", a volume or "\\server" prefix, or any ':'
  kSafeNameDotComponent,   // a "." or ".." component
  kSafeNameNul,            // a NUL byte inside the given length
  kSafeNameControl,        // a control character (CR, LF, ...)
  kSafeNameTooLong,        // longer than the library's 1023 characters
  kSafeNameOutsideTarget,  // the joined path does not stay under the target folder
};

// The normalised relative form of an archive name: '\' becomes '/'.  The
// name is given with its length so that an embedded NUL is seen.
SafeNameResult NormalizeArchiveName(const char* name, size_t length, std::string* out);

// Joins a checked name under targetFolder (an absolute or relative folder);
// the result is proved to lie inside targetFolder.  *out is cleared on
// failure.
SafeNameResult MakeSafeArchivePath(const std::string& targetFolder, const char* name, size_t length, std::string* out);

// A short English text for a result ("empty component", ...).
const char* SafeNameResultText(SafeNameResult result);

}  // namespace Kobrinth::Vexpak
