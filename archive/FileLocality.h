#pragma once
// Whether an open archive file is local, asked of the storage behind the
// archive (StorageQuery.h): for a delta file every version along its chain
// (unless skipDeltaCheck), otherwise the file's stored extent (its
// compressed bytes plus one 16-byte MD5 per raw chunk).  Everything is
// local while no storage query is registered.  Runs on the caller's thread;
// never blocks on a download.

#include <cstdint>

#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

bool IsOpenFileLocal(HKFILE file, bool skipDeltaCheck);

}  // namespace Kobrinth::Vexpak

// Whether the logical range [offset, offset + size) of the open file is
// local (the storage's locality helpers; true while nothing streams).
bool KFileIsLogicalRangeLocal(HKFILE file, uint64_t offset, uint64_t size);
