#pragma once
// Agent::DeleteInstallResourceOperation: asks the Agent to drop a product's
// install resources (DELETE "/install/<uid>").  It stays in phase 0, so
// every run of its policy sends the DELETE again; the reply is not read and
// a 404 changes nothing.
//
// Policy thread only (see agent/Operation.h).

#include <string>

#include "agent/Operation.h"

namespace Agent {

class DeleteInstallResourceOperation : public Operation {
public:
    // Kept by cancel-all.
    DeleteInstallResourceOperation(const std::string& uid, bool start);
    ~DeleteInstallResourceOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_DELINSTALLRES;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    // "/install" (the request goes to the resource path below it).
    const char* GetPath() override;
    // Done; nothing changes.
    int OnNotFound() override;
    // DELETE the resource path, no body.
    void BuildInitialRequest(Request& request) override;
    void Notify(AgentEvents& events) override;

    std::string resourcePath;
};

}  // namespace Agent
