/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked, each
 * round continuing after those already stored.
 */
#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>

namespace Kobrinth::Platform {

size_t FillFromSystemRandom(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace Kobrinth::Platform
