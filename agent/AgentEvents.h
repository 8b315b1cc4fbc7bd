#pragma once
// Agent::AgentEvents: the internal event interface between the requests and
// operations of the Agent client and its manager.  Every event is raised on
// the "Policy Handler Thread" while it processes a request (the OnError of
// the Agent version and session getters excepted, which runs on their
// caller's thread).  Events return nothing and must not throw.

#include <string>
#include <vector>

#include "agent/AgentErrorData.h"
#include "agent/AgentOpType.h"
#include "agent/GameData.h"
#include "agent/InstallForm.h"
#include "agent/InstallProgressInfo.h"
#include "agent/Scoped.h"

namespace Agent {

class AgentEvents {
public:
    virtual ~AgentEvents() = default;

    virtual void OnError(const AgentErrorData& error) = 0;
    virtual void OnOperationMessage(const std::string& uid, int code) = 0;
    virtual void OnErrorCleared(const std::string& uid, int previousCode) = 0;
    virtual void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                   bool background) = 0;
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnNewVersion(const std::string& uid, const std::string& version) = 0;
    virtual void OnInstallStarted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    virtual void OnDownloadStarted(const std::string& uid, bool newInstall) = 0;
    virtual void OnInstallComplete(const std::string& uid, const std::string& version, bool newInstall) = 0;
    virtual void OnInstallFailed(const std::string& uid, bool newInstall) = 0;
    virtual void OnPlayable(const std::string& uid) = 0;
    virtual void OnNotPlayable(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadStarted(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadComplete(const std::string& uid) = 0;
    virtual void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstructionsRequired(const std::string& uid) = 0;
    virtual void OnGameRemoved(const std::string& uid) = 0;
    virtual void OnGameList(const std::vector<std::string>& uids) = 0;
    virtual void OnGameReady(const std::string& uid) = 0;
};

}  // namespace Agent
