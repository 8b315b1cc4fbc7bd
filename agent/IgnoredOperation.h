#pragma once
// Agent::IgnoredOperation: stands for an operation kind the client does not
// follow ("repair", "move", "modify" and unknown names).  Created finished
// and kept by cancel-all, it never sends anything; it reports type 0
// whatever type it was made for.
//
// Policy thread only (see agent/Operation.h).

#include <string>

#include "agent/Operation.h"

namespace Agent {

class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(const std::string& uid);
    ~IgnoredOperation() override;

    AgentOpType GetType() override;
    const char* GetName() override;
    // "".
    const char* GetPath() override;
    void Notify(AgentEvents& events) override;
};

}  // namespace Agent
