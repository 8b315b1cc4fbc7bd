#pragma once
// The "Kobrinth::Inode" module: the process-wide table that gives every path
// the streaming layer sees a 32-bit number.  Two maps, one keyed by the path
// as passed and one by its absolute, lower-cased form with '/' separators,
// guarded by the module's recursive mutex.  The maps are made on first use
// and freed by the module's shutdown.

#include <cstdint>

#include "core/Mutex.h"

namespace Kobrinth::Inode {

// Registers the module with its shutdown, and records that "Kobrinth::File"
// depends on it and it on "Kobrinth::Memory".  Takes one use.
void InitializeModule();
void ShutdownModule();

Kobrinth::Lock::Mutex& GetMutex();

// The path's number, assigning the next one on first sight (also when
// another spelling of the same path was seen: that one's number).  Blocks on
// the module's mutex.  0 for a null path.
uint32_t FindNumber(const char* path);

}  // namespace Kobrinth::Inode
