/*
 * Stores the failure codes first; the two printf-style variants then share one routine that
 * formats and reports the text.
 */
#include "core/FileError.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/ErrorContext.h"

namespace Kobrinth::File {
namespace {

constexpr int32_t kLayerSeverity = 1;

void Report(int32_t code, const char* format, va_list args) {
    va_list copy;
    // Measuring consumes an argument list, so it runs on a copy and args stays usable for the
    // second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // With n = 7 the string holds 7 characters and the limit of 8 admits the terminator; n <= 0
    // reports empty text.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    Debug::ReportError(code, text.c_str(), kLayerSeverity);
}

}  // namespace

void Fail(int32_t code, const char* format, ...) {
    SetLastError(code);
    va_list args;
    va_start(args, format);
    Report(code, format, args);
    va_end(args);
}

void FailSystem(int32_t code, int32_t systemError, const char* format, ...) {
    SetLastError(code);
    SetLastSystemError(systemError);
    va_list args;
    va_start(args, format);
    Report(code, format, args);
    va_end(args);
}

void FailQuiet(int32_t code) { SetLastError(code); }

}  // namespace Kobrinth::File
