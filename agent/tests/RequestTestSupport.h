#pragma once
// Helpers of the request-machine, manager and operation tests: a channel to
// the scripted local servers, a listener and a log sink that record, and a
// message and an operation that record what reaches them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentLaunchException.h"
#include "agent/AgentListener.h"
#include "agent/AgentServer.h"
#include "agent/BaseMessage.h"
#include "agent/JsonTryGet.h"
#include "agent/Operation.h"
#include "agent/RequestChannel.h"
#include "agent/Transport.h"
#include "log/Entry.h"
#include "log/Sink.h"
#include "log/SinkRegistry.h"

namespace agenttest {

// Fills requests for a server on 127.0.0.1:<port> and the given pipe names,
// sends them with the real transports and toggles as the server record does.
class TestChannel : public Agent::RequestChannel {
public:
    explicit TestChannel(uint16_t portIn, Agent::TransportMode mode = Agent::CURL) : port(portIn), transport(mode) {}

    void FillRequest(Agent::Request& request) override {
        std::lock_guard<std::mutex> guard(mutex);
        ++fills;
        if (!launchErrorPath.empty())
            throw Agent::AgentLaunchException(launchErrorPath);
        request.host = "127.0.0.1";
        request.port = port;
        request.headers["Authorization"] = "token" + std::to_string(invalidates);
        request.headers["pid"] = "4242";
        request.pipeNameWithPort = pipeWithPort;
        request.pipeNameWithoutPort = pipeWithoutPort;
        request.transport = transport;
        request.timeoutMs = 3000;
    }
    uint32_t Send(Agent::Request& request, Agent::Response& response) override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            sentModes.push_back(request.transport);
            sentPaths.push_back(request.path);
        }
        return Agent::SendAgentRequest(request, response);
    }
    bool ParseReply(const Agent::Response& response, Agent::ParsedData& reply) override {
        return Agent::AgentServer::ParseReply(response, reply);
    }
    void ToggleTransport() override {
        std::lock_guard<std::mutex> guard(mutex);
        ++toggles;
        transport = transport == Agent::NAMEDPIPE ? Agent::CURL : Agent::NAMEDPIPE;
    }
    void Invalidate() override {
        std::lock_guard<std::mutex> guard(mutex);
        ++invalidates;
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> guard(mutex);
        ++shutdowns;
    }

    std::mutex mutex;
    uint16_t port;
    Agent::TransportMode transport;
    std::string pipeWithPort = "/nonexistent/agent.1.pipe";
    std::string pipeWithoutPort = "/nonexistent/agent.pipe";
    std::string launchErrorPath;  // non-empty: FillRequest throws
    int fills = 0;
    int toggles = 0;
    int invalidates = 0;
    int shutdowns = 0;
    std::vector<Agent::TransportMode> sentModes;
    std::vector<std::string> sentPaths;
};

class RecordingListener : public Agent::AgentListener {
public:
    void OnError(const Agent::AgentErrorData& error) override {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(error);
    }
    void OnGamesReady() override {
        std::lock_guard<std::mutex> guard(mutex);
        ++gamesReady;
    }
    std::vector<Agent::AgentErrorData> Errors() {
        std::lock_guard<std::mutex> guard(mutex);
        return errors;
    }
    std::mutex mutex;
    std::vector<Agent::AgentErrorData> errors;
    int gamesReady = 0;
};

// Keeps every entry; added for the life of the object.
class CaptureSink : public crvn::log::Sink {
public:
    CaptureSink() {
        crvn::log::Enable();
        crvn::log::AddSink(this);
    }
    ~CaptureSink() override { crvn::log::RemoveSink(this); }
    void Write(const crvn::log::Entry& entry) override {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(entry);
    }
    // Entries of `level` whose message contains `text`.
    size_t Count(int32_t level, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::count_if(entries.begin(), entries.end(), [&](const crvn::log::Entry& e) {
            return e.level == level && e.message.find(text) != std::string::npos;
        });
    }
    std::mutex mutex;
    std::vector<crvn::log::Entry> entries;
};

// A message of its own path that records what reaches it; it behaves like
// a periodic message (no retries of any kind).
class RecordingMessage : public Agent::BaseMessage {
public:
    explicit RecordingMessage(std::string pathIn = "/probe") : path(std::move(pathIn)) {}
    const char* GetPath() override { return path.c_str(); }
    void OnResponse(int status, Agent::ParsedData& reply) override {
        ++responses;
        lastStatus = status;
        lastNames = reply.names;
        lastSize = reply.object.Size();
        BaseMessage::OnResponse(status, reply);
    }
    void OnError(Agent::AgentEvents& events, Agent::ParsedData& reply) override {
        ++errorReplies;
        BaseMessage::OnError(events, reply);
    }
    void Notify(Agent::AgentEvents&) override { ++notifies; }
    std::string path;
    std::atomic<int> responses{0};  // read by tests while the policy thread runs
    std::atomic<int> errorReplies{0};
    std::atomic<int> notifies{0};
    int lastStatus = 0;
    size_t lastSize = 99;
    std::vector<std::string> lastNames;
};

// The smallest operation: POST "/test" with the uid, then polls its URI.
class TestOperation : public Agent::Operation {
public:
    explicit TestOperation(const std::string& uid = "gamex", bool start = true,
                           Agent::AgentOpType typeIn = Agent::OP_IGNORED, bool kept = false)
        : Operation(uid, start, kept), type(typeIn) {}
    Agent::AgentOpType GetType() override { return type; }
    const char* GetName() override { return "Test"; }
    const char* GetPath() override { return "/test"; }
    void OnInitialReply(int, Agent::ParsedData& reply) override {
        ++initialReplies;
        std::string uri;
        if (Agent::JsonTryGet<std::string>(reply.object, "response_uri", uri) && SetPollUri(uri)) {
            phase = Agent::PHASE_POLL;
            resultFlags |= Agent::RESULT_PROGRESS;
        }
    }
    void OnPollReply(int, Agent::ParsedData&) override {
        ++pollReplies;
        resultFlags |= Agent::RESULT_REPORT;
    }
    void Notify(Agent::AgentEvents&) override { ++notifies; }
    Agent::AgentOpType type;
    int initialReplies = 0;
    int pollReplies = 0;
    int notifies = 0;
};

}  // namespace agenttest
