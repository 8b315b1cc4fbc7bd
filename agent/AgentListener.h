#pragma once
// Agent::AgentListener: the application's observer of one Agent manager.
// Callbacks run on the "Policy Handler Thread" (the OnError of the Agent
// version and session getters excepted), hold up all Agent traffic until
// they return, must not throw and must not call the manager's Stop.  Every
// callback has an empty default, so a listener overrides only what it uses.

#include <string>
#include <vector>

#include "agent/AgentErrorData.h"
#include "agent/AgentOpType.h"
#include "agent/GameData.h"
#include "agent/InstallProgressInfo.h"
#include "agent/Scoped.h"

namespace Agent {

class AgentListener {
public:
    virtual ~AgentListener() = default;

    virtual void OnGamesReady() {}
    virtual void OnOperationMessage(const std::string& uid, int code) {}
    virtual void OnError(const AgentErrorData& error) {}
    virtual void OnErrorCleared(const std::string& uid, int previousCode) {}
    virtual void OnInstallStarted(const std::string& uid) {}
    virtual void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) {}
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {}
    virtual void OnGameList(const std::vector<std::string>& uids) {}
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) {}
    virtual void OnGameRemoved(const std::string& uid) {}
    virtual void OnNewVersion(const std::string& uid, const std::string& version) {}
    virtual void OnDownloadStarted(const std::string& uid, bool newInstall) {}
    virtual void OnInstallComplete(const std::string& uid, bool newInstall) {}
    virtual void OnInstallFailed(const std::string& uid, bool newInstall) {}
    virtual void OnPlayable(const std::string& uid) {}
    virtual void OnNotPlayable(const std::string& uid) {}
    virtual void OnBackgroundDownloadStarted(const std::string& uid) {}
    virtual void OnBackgroundDownloadComplete(const std::string& uid) {}
    virtual void OnPlayableChanged(const std::string& uid) {}
    virtual void OnClientUpdated(const std::string& productUid, const std::string& version) {}
    virtual void OnBackgroundDownloadProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) {}
};

}  // namespace Agent
