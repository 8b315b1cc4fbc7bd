#pragma once
// Agent::CreateShortcutOperation: asks the Agent for a desktop shortcut of a
// product (POST "/createshortcut" with the uid and the title).  Every run of
// its policy sends the request again (a finished one starts over); the reply
// is not read.
//
// Policy thread only (see agent/Operation.h).

#include <string>

#include "agent/Operation.h"

namespace Agent {

class CreateShortcutOperation : public Operation {
public:
    // Kept by cancel-all.
    CreateShortcutOperation(const std::string& uid, bool start);
    ~CreateShortcutOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_CREATESHORTCUT;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    const char* GetPath() override;
    // {"uid", "title"}, both escaped JSON strings.
    void BuildInitialRequest(Request& request) override;
    // A finished one goes back to phase 0; always 1.
    int InitialState() override;
    void Notify(AgentEvents& events) override;

    // Set by the manager before it triggers the operation.
    std::string title;
};

}  // namespace Agent
