#pragma once
// Helpers of the game-list, game-message, game-resource and command
// suites: a manager over the scripted server whose product events are
// recorded as short texts in one list, and a driver that runs a named
// policy's message once, as a pass of the policy thread would.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/Policy.h"
#include "agent/PolicyHandler.h"
#include "agent/tests/RequestTestSupport.h"
#include "json/Reader.h"
#include "standins/httpserver/HttpServer.h"

namespace gametest {

inline std::atomic<uint64_t>& NowUs() {
    static std::atomic<uint64_t> now{5000000000};
    return now;
}
inline uint64_t FakeClock() {
    return NowUs().load();
}

using Events = std::vector<std::string>;

// Records, in the order they happen, what the listeners hear of products
// (errors, game data, playable, removed, the game list, games ready) and
// the manager's own game-ready events.
class EventLog : public Agent::AgentListener {
public:
    void OnError(const Agent::AgentErrorData& e) override { Add("Error " + e.target + " " + std::to_string(e.code)); }
    void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>&) override { Add("GameData " + uid); }
    void OnPlayableChanged(const std::string& uid) override { Add("PlayableChanged " + uid); }
    void OnGameRemoved(const std::string& uid) override { Add("GameRemoved " + uid); }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string text = "GameList";
        for (const std::string& uid : uids)
            text += " " + uid;
        Add(text);
    }
    void OnGamesReady() override { Add("GamesReady"); }

    Events Take() {
        std::lock_guard<std::mutex> guard(mutex);
        Events out;
        out.swap(events);
        return out;
    }
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }

    std::mutex mutex;
    Events events;
};

class GameManager : public Agent::AgentManagerImpl {
public:
    explicit GameManager(const Agent::Scoped<Agent::RequestChannel>& channel) : AgentManagerImpl(channel, &FakeClock) {
        AddListener(&log);
    }
    ~GameManager() override { Stop(); }

    void OnGameReady(const std::string& uid) override {
        log.Add("GameReady " + uid);
        AgentManagerImpl::OnGameReady(uid);
    }
    Events Take() { return log.Take(); }

    EventLog log;
};

// A manager over the scripted server, driven by hand (no thread).
class GameRig {
public:
    GameRig()
        : channel(new agenttest::TestChannel(server.Port())), manager(Agent::Scoped<Agent::RequestChannel>(channel)) {}
    ~GameRig() { manager.GetPolicyHandler()->Clear(); }

    Agent::PolicyHandler& Handler() { return *manager.GetPolicyHandler(); }
    // Runs the policy's message to its end, then OnRun, as the thread does.
    void Run(const Agent::PolicyKey& key) {
        Agent::Scoped<Agent::Policy> policy = Handler().Get(key);
        ASSERT_TRUE(policy) << key.name;
        manager.RunTarget(policy->target.get());
        Handler().OnRun(policy);
    }
    void Answer(int status, const std::string& body = "{}") { server.Enqueue(kobstandin::Respond(status, body)); }
    std::vector<kobstandin::RecordedRequest> Requests() { return server.Requests(); }

    kobstandin::HttpServer server;
    Agent::Scoped<agenttest::TestChannel> channel;
    GameManager manager;
};

// The text read back as a JSON object (an empty object when it is not one).
inline json::Object ReadObject(const std::string& text) {
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (...) {
        return json::Object();
    }
    return object;
}

}  // namespace gametest
