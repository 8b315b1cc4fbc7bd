#pragma once
// Repair of damaged header and table ranges of a streamed archive: the
// range is marked for fetching again through the repair service
// (CheckStorageWritable, Repair.h) and read once more, up to three times.
// Nothing is written to the archive's file here: a repair that cannot
// complete leaves the file as it was and the caller's buffer holding the
// bytes it had.
//
// Positions are those of the archive file's reads (header-relative once the
// archive's base is set); the storage is asked about file positions.  Calls
// block while the range is read again; they log to the repair log.

#include <cstdint>

#include "archive/Archive.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

// A format-3 header whose MD5 fails: re-reads the 208 header bytes at
// position into buffer (208 bytes); true once they verify.
bool HandleVXPHeaderV3Error(HKFILE file, uint8_t* buffer, uint64_t position, uint32_t length);
// An unreadable header in no-scan mode: asks for the range again (length at
// least 32); the reader then reads its window anew.
bool HandleVXPHeaderError(HKFILE file, uint64_t position, uint32_t length);
// A table region whose MD5 fails: re-reads it into buffer; true once it
// matches expectedMD5.
bool HandleLoadAndVerify(Archive* archive, uint8_t* buffer, uint64_t position, uint32_t size,
                         const uint8_t expectedMD5[16]);

}  // namespace Kobrinth::Vexpak
