#pragma once
// Agent::AgentServer: the Agent client's record of the running Agent: where
// it listens, the token requests must carry, and which transport to use.
//
// FillRequest (and Refresh) may block for the whole status check while
// holding the record's mutex: with the product's timings well over a minute
// when an Agent has to be started and does not answer.  Failures to reach
// or start the Agent come back as Agent::AgentLaunchException carrying the
// Agent's path only.  The token never appears in a log, an exception or an
// error text.
//
// Thread use: the policy thread fills requests; the recursive mutex makes
// Refresh, Shutdown and the getters safe from other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/AgentPlatform.h"
#include "agent/AgentSettings.h"
#include "agent/AsyncStatusCheck.h"
#include "agent/ParsedData.h"
#include "agent/Transport.h"
#include "core/Mutex.h"
#include "core/RefCounted.h"
#include "json/Elements.h"

namespace Agent {

class AgentServer : public Kobrinth::Lock::RefCounted {
public:
    // The status check is made for the product "corvane" with the
    // directory, locale, session and branch name.
    AgentServer(const std::string& directory, const std::string& locale, const std::string& branchName,
                TransportMode transport, const std::string& session, const AgentSettings& settings = AgentSettings(),
                const AgentPlatform& platform = DefaultAgentPlatform());
    ~AgentServer() override;

    // Finds, starts or probes the Agent unless the record is current.
    // Throws AgentLaunchException (with the Agent's path) when that fails;
    // the record then holds port 0 and the placeholder token.
    void Refresh();
    // Marks the record stale, then Refresh.
    void Invalidate();
    // NAMEDPIPE becomes CURL; every other mode becomes NAMEDPIPE (logged).
    void ToggleTransport();
    // Refresh, then the request's host, port, headers ("Authorization",
    // "pid"), pipe names and transport.  When the transport may use a pipe,
    // a pipe name whose listener runs as neither our user nor root is left
    // empty (agent/PipePeer.h).  Throws as Refresh.
    void FillRequest(Request& request);
    // The base, ".<port>" with the flag, then ".pipe".
    static void MakePipeName(std::string& out, const std::string& base, uint16_t port, bool withPort);
    // Stops the status check, then, when a refresh had succeeded, sends one
    // "DELETE" of "/agent" through the current transport.  The answer is
    // not looked at; a failure to reach the Agent is dropped.
    void Shutdown();
    // An empty body is an empty object; false when the body is not a JSON
    // object.  The names are rebuilt from the members.
    static bool ParseReply(const Response& response, ParsedData& out);
    static bool ParseReply(const Response& response, json::Object& out);

    // What the last successful probe reported.
    std::string GetVersion() const;
    std::string GetSession() const;
    std::string GetUserId() const;
    int32_t GetPid() const;
    uint16_t GetPort() const;
    bool IsLoaded() const;
    TransportMode GetTransport() const;
    std::string GetPipeBase() const;
    AsyncStatusCheck& GetStatusCheck() { return *statusCheck; }

private:
    std::unique_ptr<AsyncStatusCheck> statusCheck;
    std::string authorizationToken;  // never logged
    std::string pipeBase;
    std::string session;
    uint16_t port = 0;
    int32_t pid = -1;
    std::string userId;
    bool loaded = false;
    TransportMode transport;
    mutable Kobrinth::Lock::Mutex mutex;
    AgentSettings settings;
    std::function<uint32_t()> effectiveUid;
};

// The folder that holds the application's bundle, worked out once and kept
// ("" when it cannot be named).
const std::string& GetExecutableDirectory();

}  // namespace Agent
