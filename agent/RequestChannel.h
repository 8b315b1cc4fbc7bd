#pragma once
// Agent::RequestChannel: what the request machine needs of the Agent's
// server record, as one narrow interface: fill a request (finding, probing
// or launching the Agent when the record is stale), send it, read the
// reply, switch transports, re-probe, and shut the Agent down.
//
// The manager's usual channel forwards to its Agent::AgentServer and to
// Agent::SendAgentRequest (MakeServerChannel); tests hand the manager a
// channel of their own.  All calls block as the server record's do and run
// on the policy thread (Shutdown on the thread that stops the manager).
// FillRequest and Invalidate may throw Agent::AgentLaunchException.

#include <cstdint>

#include "agent/ParsedData.h"
#include "agent/Scoped.h"
#include "agent/Transport.h"
#include "core/RefCounted.h"

namespace Agent {

class AgentServer;

class RequestChannel : public Kobrinth::Lock::RefCounted {
public:
    ~RequestChannel() override = default;

    // Refreshes the record when stale, then sets host, port, the
    // "Authorization" and "pid" headers, the pipe names and the transport.
    virtual void FillRequest(Request& request) = 0;
    // 1 delivered (any status), anything else: not delivered.
    virtual uint32_t Send(Request& request, Response& response) = 0;
    // Empty body: an empty object.  False when the body is not a JSON object.
    virtual bool ParseReply(const Response& response, ParsedData& reply) = 0;
    virtual void ToggleTransport() = 0;
    // Marks the record stale and probes the Agent again.
    virtual void Invalidate() = 0;
    // Stops the status check and, when the Agent's port is known, sends
    // DELETE "/agent".
    virtual void Shutdown() = 0;
};

// The channel over the server record.
Scoped<RequestChannel> MakeServerChannel(const Scoped<AgentServer>& server);

}  // namespace Agent
