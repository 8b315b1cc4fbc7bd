/*
 * Adapts the server record to the RequestChannel interface. Calls that change or use the record's
 * state go to the held AgentServer, while sending and reading a reply need only their arguments.
 */
#include "agent/RequestChannel.h"

#include "agent/AgentServer.h"

namespace Agent {

namespace {

// Forwards every call to the server record and the transports.
class ServerChannel : public RequestChannel {
public:
    explicit ServerChannel(const Scoped<AgentServer>& server) : m_server(server) {}

    void FillRequest(Request& request) override { m_server->FillRequest(request); }
    uint32_t Send(Request& request, Response& response) override { return SendAgentRequest(request, response); }
    bool ParseReply(const Response& response, ParsedData& reply) override {
        return AgentServer::ParseReply(response, reply);
    }
    void ToggleTransport() override { m_server->ToggleTransport(); }
    void Invalidate() override { m_server->Invalidate(); }
    void Shutdown() override { m_server->Shutdown(); }

private:
    // The channel's own reference, which keeps the record alive as long as the channel.
    Scoped<AgentServer> m_server;
};

}  // namespace

Scoped<RequestChannel> MakeServerChannel(const Scoped<AgentServer>& server) {
    // ServerChannel uses its server unchecked, so a null one gives an empty handle instead.
    if (!server)
        return Scoped<RequestChannel>();
    return Scoped<RequestChannel>(new ServerChannel(server));
}

}  // namespace Agent
