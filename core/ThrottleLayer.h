#pragma once
// A layer that forwards every operation to the layer below and times the two
// read operations to hold a transfer rate.  Nothing in the program pushes it;
// it is there for trying out slow disks.  A throttled read blocks for the
// extra time its bytes need at the set rate.

#include <cstdint>

#include "core/FileLayer.h"

namespace Kobrinth::File {

extern const OperationTable ThrottleOperations;

// Bytes per second for throttled reads; 0 (the default) reads at full speed.
void SetThrottleRate(uint64_t bytesPerSecond);
uint64_t GetThrottleRate();

// How long a read of bytes that took elapsedMs must still wait to keep the
// rate: bytes / rate seconds in all, less what already passed.
uint32_t ThrottleDelayMs(uint64_t bytes, uint64_t elapsedMs, uint64_t bytesPerSecond);

}  // namespace Kobrinth::File
