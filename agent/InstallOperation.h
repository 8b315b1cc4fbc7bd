#pragma once
// Agent::InstallOperation: installs a product that is not installed yet, or
// updates an installed one, through the Agent.  It sends the install
// instructions (or just the uid for an update), hands the Agent's install
// form to the install context and the answers back, follows the progress
// until the Agent reports completion, and reports every step as events.
//
// Phases: 0 instructions, 1 poll (an install the Agent already runs), 2 the
// form waits for answers, 3 progress, 5 finished, 7 cancel.  A finished
// install or update never restarts by itself; only Start restarts it.
//
// Policy thread only (see agent/Operation.h); the manager calls the
// non-virtual setters there too.  Nothing here throws for what the Agent
// sends.

#include <cstdint>
#include <string>

#include "agent/GameData.h"
#include "agent/InstallForm.h"
#include "agent/InstallProgressInfo.h"
#include "agent/InstallType.h"
#include "agent/InstructionsDataType.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

class InstallOperation : public Operation {
public:
    // Not kept by cancel-all.
    InstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);
    ~InstallOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_UPDATE;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    // "/update" for an installed game, else "/install".
    const char* GetPath() override;
    // OnInstallFailed, finished, status 0 and the progress reported; false,
    // so the error is also reported by the message.
    bool OnRequestError(AgentEvents& events, ParsedData& reply, int code) override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnPollReply(int status, ParsedData& reply) override;
    void OnAnswersReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    // Finished, keeping the progress values of the record.
    void OnCancelReply(int status, ParsedData& reply) override;
    // Update: {"uid"}; install: uid, patch URL, product and the dataset array.
    void BuildInitialRequest(Request& request) override;
    // POST the poll URI with the install-form answers.
    void BuildAnswersRequest(Request& request) override;
    int InitialState() override;
    void Notify(AgentEvents& events) override;
    // Phase 5 with the progress record reset and the poll interval set.
    void SetFinished() override;

    // Type 0: keeps the patch URL and product and triggers; other types:
    // nothing.
    void SetInstructions(InstructionsDataType type, const std::string& patchUrl, const std::string& productName);
    void SetDataset(const std::string& text);
    void SetExtra(const std::string& text);
    // Clears the user's cancel, then by phase: 2 triggers; 7 resumes the
    // progress (phase 3) and triggers; 5 starts over (a not installed game
    // with fresh answers, form and progress) and triggers; other phases
    // nothing.
    void Start();

    bool IsInstalled() const { return gameData->server->installed; }

    Scoped<GameData> gameData;
    Scoped<InstallForm> form;
    Scoped<InstallProgressInfo> progress;
    std::string patchUrl;
    std::string product;
    bool playableReported = false;
    int32_t reportedStatus = OPERATION_NOT_RUNNING;
    int32_t pendingProgress = 0;
    bool newInstall;
    InstallType installType = Torrent;
    bool downloadStarted = false;
    std::string dataset;
    std::string extra;

protected:
    // The event order of Notify once the phase is 3 or more.
    void NotifyCompletionAndStatus(AgentEvents& events);
    void TriggerGameDataPolicy();
};

}  // namespace Agent
