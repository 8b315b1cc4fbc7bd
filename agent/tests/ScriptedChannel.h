#pragma once
// A channel to an Agent that exists only as a script: every request takes
// the first unused scripted answer of its method and path ("*" matches any),
// and a request that finds none is not delivered, as to an Agent that has
// gone away.  No socket, no sleep, no thread: the request-machine tests and
// the request-machine fuzz target drive the manager with it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentLaunchException.h"
#include "agent/AgentServer.h"
#include "agent/RequestChannel.h"
#include "agent/Transport.h"

namespace agenttest {

struct ScriptedAnswer {
    enum Kind {
        kReply,          // `status` and `body`
        kDrop,           // the request is not delivered
        kLaunchFailure,  // not delivered, and the Agent cannot be started again
    };
    std::string method = "*";
    std::string path = "*";
    Kind kind = kReply;
    uint32_t status = 200;
    std::string body;
    bool used = false;
};

class ScriptedChannel : public Agent::RequestChannel {
public:
    // The token the channel hands out; a request must carry it and nothing
    // may show it.
    static constexpr const char* kToken = "4f0c2e9a7d3b1e6c8a5f2d9b0e7c4a1f";
    static constexpr uint16_t kPort = 1120;
    static constexpr const char* kLaunchPath = "/nonexistent/Agent.app";

    void FillRequest(Agent::Request& request) override {
        ++fills;
        request.host = "127.0.0.1";
        request.port = kPort;
        request.headers["Authorization"] = kToken;
        request.headers["pid"] = "4242";
        request.transport = Agent::CURL;
    }
    uint32_t Send(Agent::Request& request, Agent::Response& response) override {
        ++sends;
        if (onSend)
            onSend(request);
        for (ScriptedAnswer& answer : answers) {
            if (answer.used || !Matches(answer.method, request.method) || !Matches(answer.path, request.path))
                continue;
            answer.used = true;
            switch (answer.kind) {
                case ScriptedAnswer::kReply:
                    response.status = answer.status;
                    response.body.Resize(0);
                    if (!response.body.Append(answer.body.data(), answer.body.size()))
                        return 2;
                    return 1;
                case ScriptedAnswer::kLaunchFailure: launchFailurePending = true; return 2;
                case ScriptedAnswer::kDrop: return 2;
            }
        }
        return 2;
    }
    bool ParseReply(const Agent::Response& response, Agent::ParsedData& reply) override {
        return Agent::AgentServer::ParseReply(response, reply);
    }
    void ToggleTransport() override { ++toggles; }
    void Invalidate() override {
        ++invalidates;
        if (launchFailurePending) {
            launchFailurePending = false;
            throw Agent::AgentLaunchException(kLaunchPath);
        }
    }
    void Shutdown() override { ++shutdowns; }

    void Answer(const std::string& method, const std::string& path, uint32_t status, const std::string& body) {
        ScriptedAnswer answer;
        answer.method = method;
        answer.path = path;
        answer.status = status;
        answer.body = body;
        answers.push_back(answer);
    }

    std::vector<ScriptedAnswer> answers;
    std::function<void(const Agent::Request&)> onSend;  // sees every request before it is answered
    bool launchFailurePending = false;
    int fills = 0;
    int sends = 0;
    int toggles = 0;
    int invalidates = 0;
    int shutdowns = 0;

private:
    static bool Matches(const std::string& pattern, const std::string& text) {
        return pattern == "*" || pattern == text;
    }
};

}  // namespace agenttest
