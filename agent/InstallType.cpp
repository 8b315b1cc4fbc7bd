/*
 * Turns the enum value into request text through a two-entry table indexed by that value.
 */
#include "agent/InstallType.h"

namespace Agent {

const char* InstallTypeName(InstallType type) {
    static const char* const kNames[2] = {"torrent", "disk"};
    const int32_t index = static_cast<int32_t>(type);
    return (index >= 0 && index < 2) ? kNames[index] : "";
}

}  // namespace Agent
