// FormatBounded: the printf subset of the crash report's text, into a
// caller's fixed buffer.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks, no C library call but strlen; the text is cut to the buffer and
// always terminated.
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

#include "crash/CrashCapture.h"

namespace Bootstrapper::CrashCapture {
namespace {

// ---- bounded text ----

struct Out {
  char* buffer;
  size_t size;
  size_t at;
  // Keeps at below size, so one byte is always left for the terminator: a buffer of 4 takes three
  // characters and the rest is dropped.
  void Put(char c) {
    if (at + 1 < size) buffer[at++] = c;
  }
};

// Takes the magnitude and the sign apart. Digits are produced lowest first and written backwards.
// The sign goes after padding spaces but before padding zeros: -42 in width 6 gives "   -42" or
// "-00042".
void PutNumber(Out& out, unsigned long long value, unsigned base, bool upper, bool negative, int width, bool zero,
               bool left) {
  // Enough for any 64-bit value: 20 digits in base 10, 16 in base 16.
  char digits[32];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[value % base];
    value /= base;
  } while (value);
  int length = n + (negative ? 1 : 0);
  if (!left && !zero)
    for (; length < width; ++length) out.Put(' ');
  if (negative) out.Put('-');
  if (!left && zero)
    for (; length < width; ++length) out.Put('0');
  while (n) out.Put(digits[--n]);
  if (left)
    for (; length < width; ++length) out.Put(' ');
}

// Returns the number of characters stored, not the length the full text would have had as snprintf
// does.
size_t FormatList(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  Out out{buffer, size, 0};
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    bool zero = false, left = false;
    // Flags may come in any order; when both are given, '-' wins over '0' in PutNumber.
    for (;; ++f) {
      if (*f == '0')
        zero = true;
      else if (*f == '-')
        left = true;
      else
        break;
    }
    int width = 0;
    if (*f == '*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int longs = 0;
    bool sized = false;
    while (*f == 'l' || *f == 'z') {
      if (*f == 'z')
        sized = true;
      else
        ++longs;
      ++f;
    }
    switch (*f) {
      case 'd':
      case 'i': {
        // The type read must match what the caller passed, or every later argument is read from
        // the wrong place.
        long long v = sized        ? static_cast<long long>(va_arg(args, ssize_t))
                      : longs >= 2 ? va_arg(args, long long)
                      : longs == 1 ? va_arg(args, long)
                                   : va_arg(args, int);
        const bool negative = v < 0;
        // Subtracting in unsigned arithmetic also works for the lowest value, whose negation does
        // not fit a long long.
        PutNumber(out, negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), 10,
                  false, negative, width, zero, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = sized        ? va_arg(args, size_t)
                               : longs >= 2 ? va_arg(args, unsigned long long)
                               : longs == 1 ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned int);
        PutNumber(out, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, zero, left);
        break;
      }
      case 'p': {
        // The width counts the digits alone, after the prefix: "%08p" with 0x1f gives 0x0000001f.
        out.Put('0');
        out.Put('x');
        PutNumber(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, false, width, zero, left);
        break;
      }
      case 'c': out.Put(static_cast<char>(va_arg(args, int))); break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        const int length = static_cast<int>(strlen(s));
        if (!left)
          for (int i = length; i < width; ++i) out.Put(' ');
        for (const char* c = s; *c; ++c) out.Put(*c);
        if (left)
          for (int i = length; i < width; ++i) out.Put(' ');
        break;
      }
      case '%': out.Put('%'); break;
      // The format ended after a '%'. Stepping back lets the loop's ++f land on the terminator;
      // without it the loop would run past the end.
      case 0: --f; break;
      default:
        // Anything else is written out as text and takes no argument, so "%.3s" appears literally.
        // Callers must keep to the conversions above.
        out.Put('%');
        out.Put(*f);
        break;
    }
  }
  out.buffer[out.at] = 0;
  return out.at;
}

}  // namespace

size_t FormatBounded(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = FormatList(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace Bootstrapper::CrashCapture
