#pragma once
// Agent::AgentManager: the public face of the Agent client.  The
// application owns one Agent::AgentManagerImpl and drives the local Agent
// only through this interface.  All traffic with the Agent happens on the
// manager's "Policy Handler Thread"; commands return nothing: a command
// issued off that thread is copied and queued to it, one issued on it runs
// before the call returns, and every outcome reaches the listeners as a
// callback (agent/AgentListener.h).
//
// Start and Stop run at once on the calling thread; Stop blocks until the
// policy thread has ended and the Agent was told to shut down.

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/AgentListener.h"
#include "agent/GameResource.h"
#include "agent/ListenerRegistry.h"

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    ~AgentManager() override = default;

    // Starts the policy thread (at once).
    virtual void Start() = 0;
    // Stops the thread and the Agent connection (at once, blocks).
    virtual void Stop() = 0;
    // Makes the games list due unless it ran within 100 ms (policy thread).
    virtual void RefreshGameList() = 0;
    // Tells the Agent the beta opt-in choice; nothing once one was accepted.
    virtual void SetBetaOptIn(bool optIn) = 0;
    // Sets the agent-only mode; read by Start.
    virtual void SetAgentOnlyMode(bool agentOnly) = 0;
    // One ad hoc request: GET the path when the body is empty, else POST the
    // body; run to its end on the policy thread.  The callback receives 0,
    // the Agent's error code, or 2400.
    virtual void SendSimpleRequest(const std::string& path, const std::string& body,
                                   const boost::function<void(int)>& callback) = 0;
    // The uid's game resource, made when missing (never empty); at once.
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    // The uid's game resource, or empty; makes nothing; at once.
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    // Readiness tracking (policy thread).
    virtual void TrackGames(const std::vector<std::string>& uids) = 0;
    virtual void CheckGamesReady() = 0;
    virtual void MarkGameReady(const std::string& uid) = 0;
};

}  // namespace Agent
