#pragma once
// Helpers of the concrete operations' suites: a manager whose events are
// recorded as short texts, a policy driver over an injected clock (a run
// makes exactly the pass the policy thread makes), and a message that only
// counts its runs (for the game-data and games-list policies that the
// operations trigger).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/OperationMessage.h"
#include "agent/Policy.h"
#include "agent/PolicyHandler.h"
#include "agent/tests/RequestTestSupport.h"
#include "standins/httpserver/HttpServer.h"

namespace optest {

inline std::atomic<uint64_t>& NowUs() {
    static std::atomic<uint64_t> now{1000000000};
    return now;
}
inline uint64_t FakeClock() {
    return NowUs().load();
}

// Every event of the operations, as "<Event> <values>".
class RecordingManager : public Agent::AgentManagerImpl {
public:
    explicit RecordingManager(const Agent::Scoped<Agent::RequestChannel>& channel)
        : AgentManagerImpl(channel, &FakeClock) {}

    void OnError(const Agent::AgentErrorData& e) override {
        errors.push_back(e);
        Add("Error " + e.target + " " + std::to_string(e.code));
    }
    void OnOperationMessage(const std::string&, int code) override { Add("OperationMessage " + std::to_string(code)); }
    void OnErrorCleared(const std::string&, int code) override { Add("ErrorCleared " + std::to_string(code)); }
    void OnInstallProgress(const std::string&, const Agent::Scoped<Agent::InstallProgressInfo>& p,
                           bool background) override {
        Add(std::string(background ? "BackgroundProgress " : "InstallProgress ") + std::to_string(p->state));
    }
    void OnGameData(const std::string&, const Agent::Scoped<Agent::GameData>&) override { Add("GameData"); }
    void OnPlayableChanged(const std::string&) override { Add("PlayableChanged"); }
    void OnNewVersion(const std::string&, const std::string& version) override { Add("NewVersion " + version); }
    void OnInstallStarted(const std::string&) override { Add("InstallStarted"); }
    void OnOperationStatus(const std::string&, Agent::AgentOpType type, Agent::OperationStatus status) override {
        Add("Status " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnDownloadStarted(const std::string&, bool newInstall) override {
        Add(std::string("DownloadStarted ") + (newInstall ? "new" : "update"));
    }
    void OnInstallComplete(const std::string&, const std::string& version, bool newInstall) override {
        Add("InstallComplete " + version + (newInstall ? " new" : " update"));
    }
    void OnInstallFailed(const std::string&, bool newInstall) override {
        Add(std::string("InstallFailed ") + (newInstall ? "new" : "update"));
    }
    void OnPlayable(const std::string&) override { Add("Playable"); }
    void OnNotPlayable(const std::string&) override { Add("NotPlayable"); }
    void OnBackgroundDownloadStarted(const std::string&) override { Add("BackgroundStarted"); }
    void OnBackgroundDownloadComplete(const std::string&) override { Add("BackgroundComplete"); }
    void OnInstallFormRequest(const std::string&, const Agent::Scoped<Agent::InstallForm>& form) override {
        lastForm = form;
        Add("FormRequest");
    }
    void OnInstructionsRequired(const std::string&) override { Add("InstructionsRequired"); }
    void OnGameRemoved(const std::string&) override { Add("GameRemoved"); }

    // The events since the last call.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    size_t CountOf(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> all;
    std::vector<Agent::AgentErrorData> errors;
    Agent::Scoped<Agent::InstallForm> lastForm;

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
        all.push_back(event);
    }
};

// A policy target that sends nothing and counts its runs.
class CountingMessage : public Agent::BaseMessage {
public:
    void Start() override {
        ++runs;
        state = Agent::MESSAGE_DONE;
    }
    void Notify(Agent::AgentEvents&) override {}
    int runs = 0;
};

// One operation over the scripted server, driven by due policies.
class OperationRig {
public:
    OperationRig()
        : channel(new agenttest::TestChannel(server.Port())), manager(Agent::Scoped<Agent::RequestChannel>(channel)) {}

    Agent::PolicyHandler& Handler() { return *manager.GetPolicyHandler(); }

    // Gives the operation its policy (no periodic run, due at once).
    void Add(const Agent::Scoped<Agent::Operation>& operation) {
        operation->SetPolicyHandler(manager.GetPolicyHandler());
        Agent::Scoped<Agent::BaseMessage> message(new Agent::OperationMessage(operation));
        Handler().Add(operation->MakePolicyKey(),
                      Agent::Scoped<Agent::Policy>(new Agent::Policy(message, Agent::kNoPeriodMs, &FakeClock)));
    }
    // A counting policy under `name`, not due.
    CountingMessage* AddCounter(const std::string& name) {
        CountingMessage* counter = new CountingMessage;
        Agent::Scoped<Agent::Policy> policy(
            new Agent::Policy(Agent::Scoped<Agent::BaseMessage>(counter), Agent::kNoPeriodMs, &FakeClock));
        policy->triggered = false;
        Handler().Add(Agent::PolicyKey(name), policy);
        return counter;
    }
    Agent::Scoped<Agent::Policy> PolicyOf(Agent::Operation& operation) {
        return Handler().Get(operation.MakePolicyKey());
    }
    uint64_t IntervalMs(Agent::Operation& operation) { return PolicyOf(operation)->intervalUs / 1000; }

    // One pass of the policy thread: every due policy runs once, in due
    // order.  The number of policies run.
    size_t RunDue() {
        std::vector<Agent::Scoped<Agent::Policy>> due;
        Handler().CollectDue(due);
        std::stable_sort(due.begin(), due.end(), &Agent::Policy::DueBefore);
        for (Agent::Scoped<Agent::Policy>& policy : due) {
            manager.RunTarget(policy->target.get());
            Handler().OnRun(policy);
        }
        return due.size();
    }
    // Moves the clock just past `ms` (a policy is due once more than its
    // interval has passed).
    void Advance(uint32_t ms) { NowUs() += static_cast<uint64_t>(ms) * 1000 + 1; }

    // Scripted answers, in order.
    void Answer(int status, const std::string& body = "{}") { server.Enqueue(kobstandin::Respond(status, body)); }
    std::vector<kobstandin::RecordedRequest> Requests() { return server.Requests(); }
    // One step of a polled operation: the Agent answers 200 with `body`,
    // the due policies run, then the 500 ms poll interval passes.
    void AnswerAndPoll(const std::string& body) {
        Answer(200, body);
        RunDue();
        Advance(500);
    }

    kobstandin::HttpServer server;
    Agent::Scoped<agenttest::TestChannel> channel;
    RecordingManager manager;
};

using Events = std::vector<std::string>;

}  // namespace optest
