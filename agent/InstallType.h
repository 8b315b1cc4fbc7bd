#pragma once
// Where an install's data comes from, and its text in request bodies.

#include <cstdint>

namespace Agent {

enum InstallType : int32_t {
    Torrent = 0,
    Disk = 1,
};

// "torrent" or "disk".  Callers pass only the two values; any other value
// gives "" rather than reading past the table.
const char* InstallTypeName(InstallType type);

}  // namespace Agent
