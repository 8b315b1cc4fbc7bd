#pragma once
// Reading a small file whole, with a size cap of the caller's choosing.
//
// The read blocks only for the file's own data: the file is opened with
// O_NONBLOCK, so a FIFO or a device at the name is refused instead of waited
// on. Interrupted reads are retried and short reads continued. Nothing is
// logged; the result says what happened.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

enum class WholeFile {
  kRead,        // out holds the whole file
  kMissing,     // nothing at the name (ENOENT)
  kNotRegular,  // a folder, FIFO, device or socket: nothing read
  kTooLarge,    // longer than the cap: out holds its first cap bytes
  kFailed,      // could not be opened (a link, with Links::kRefuse) or read; errno says why
};

// Whether a link at the name is followed. Files the program owns (its own
// preferences, what it extracted, its bundle's resources) are read with
// kRefuse (O_NOFOLLOW).
enum class Links { kFollow, kRefuse };

// Reads the regular file at path into out, at most cap bytes (SIZE_MAX for
// no cap of the caller's own). out is replaced for kRead and kTooLarge and
// left as it was otherwise. With `opened`, the status of the descriptor
// that was read is stored whenever it could be taken (kNotRegular too), so
// that a check of its owner or mode sees the file that was read.
WholeFile ReadWholeFile(const std::string& path, size_t cap, Links links, std::string& out,
                        struct stat* opened = nullptr);

}  // namespace Kobrinth::Platform
