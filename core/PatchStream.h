#pragma once
// The patch byte source the archive library reads patches through, and its
// empty form: NullStream answers every read with 0 bytes.  The core's
// start-up constructs the one process-wide NullStream (its first step);
// GetNullStream hands it out from then on.

#include <cstdint>

namespace Kobrinth::Patch {

class IStream {
public:
    virtual ~IStream() = default;
    // Copies up to `size` bytes into buffer; the count copied (0 at the end).
    virtual uint32_t Read(void* buffer, uint32_t size) = 0;
};

class NullStream : public IStream {
public:
    uint32_t Read(void*, uint32_t) override { return 0; }
};

// Constructs the process-wide NullStream (once; later calls do nothing).
void ConstructNullStream();
// The process-wide NullStream; null before the start-up has made it.
IStream* GetNullStream();

}  // namespace Kobrinth::Patch
