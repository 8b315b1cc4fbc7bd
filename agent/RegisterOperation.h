#pragma once
// Agent::RegisterOperation: registers a product with the Agent from install
// instructions (a URL) or registration data (a JSON object text): POST
// "/register", then, when the Agent hands out a poll path, GET it every
// 500 ms until status 1009 brings the result.  Restarted only through
// SetInstructions.
//
// Policy thread only (see agent/Operation.h).  Nothing here throws for what
// the Agent sends.

#include <cstdint>
#include <string>

#include "agent/GameData.h"
#include "agent/InstructionsDataType.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

inline constexpr int32_t kRegisterStatusPending = 1008;
inline constexpr int32_t kRegisterStatusDone = 1009;

class RegisterOperation : public Operation {
public:
    // Always starts in phase 0; not kept by cancel-all.
    RegisterOperation(const std::string& uid, const Scoped<GameData>& gameData);
    ~RegisterOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_REGISTER;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    const char* GetPath() override;
    // Finished, status 0 reported, nothing else (true).
    bool OnRequestError(AgentEvents& events, ParsedData& reply, int code) override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    // POST "/register" with the register body.  Nothing is sent before
    // instructions or data were handed in.  Register data that is not a
    // JSON object cannot be sent: logged, nothing is sent and the operation
    // finishes (SetInstructions starts it again).
    void BuildInitialRequest(Request& request) override;
    void Notify(AgentEvents& events) override;

    // Dropped while a registration runs (phases other than 0 and 5); a
    // finished one is cleared and goes back to phase 0.  Type 0 keeps the
    // text as instructions, type 1 as data; then triggers.
    void SetInstructions(InstructionsDataType type, const std::string& text);

    std::string instructions;
    std::string data;
    std::string resultUri;
    bool includeUid = false;
    Scoped<GameData> gameData;
    int32_t lastStatus = 0;

private:
    // The final reply: finished, "result_uri" kept; with one, the product's
    // data is refreshed (games list and data policies).
    void TakeResult(ParsedData& reply);
};

}  // namespace Agent
