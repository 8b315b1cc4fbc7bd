#pragma once
// The type of an Agent operation (also the key under which a game keeps its
// operations) and the status reported for it.  Stable values.

#include <cstdint>

namespace Agent {

enum AgentOpType : int32_t {
    OP_IGNORED = 0,          // any name the client does not follow
    OP_UPDATE = 1,           // "install", "update"
    OP_VERSION = 2,          // "version"
    OP_EXECUTE = 3,          // "gamesession"
    OP_REPAIR = 4,           // "repair" (ignored)
    OP_UNINSTALL = 5,        // "uninstall"
    OP_DELINSTALLRES = 6,    // "delinstallres"
    OP_BACKFILL = 7,         // "backfill"
    OP_MOVE = 8,             // "move" (ignored)
    OP_MODIFY = 9,           // "modify" (ignored)
    OP_REGISTER = 10,        // no name in the Agent's list
    OP_CREATESHORTCUT = 11,  // "createshortcut"
};

enum OperationStatus : int32_t {
    OPERATION_NOT_RUNNING = 0,  // finished or idle
    OPERATION_RUNNING = 1,
    OPERATION_CANCELLED = 2,  // ended by a user's cancel
};

}  // namespace Agent
