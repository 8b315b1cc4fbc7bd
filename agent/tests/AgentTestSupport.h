#pragma once
// Helpers of the suites that find, probe and launch the stand-in Agent.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentSettings.h"
#include "log/Entry.h"
#include "log/LineFormat.h"
#include "log/Sink.h"
#include "log/SinkRegistry.h"
#include "platform/Authorizer.h"
#include "standins/agent/AgentScript.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TestSupport.h"

namespace agenttest {

// The folders of one test: <dir>/Apps/Corvane/Bootstrapper.app is the base
// directory the client searches from; the Agent's place is
// <dir>/Apps/Corvane/Agent/Agent.app.
struct Layout {
    std::string dir;
    std::string base;
    std::string bundle;
    std::string overrideFile;
};

inline Layout MakeLayout(const std::string& hint) {
    Layout l;
    l.dir = kobtest::MakeTempDir(hint);
    l.base = l.dir + "/Apps/Corvane/Bootstrapper.app";
    l.bundle = l.dir + "/Apps/Corvane/Agent/Agent.app";
    l.overrideFile = l.dir + "/Apps/Corvane/Bootstrapper.DEBUG";
    std::filesystem::create_directories(l.base);
    return l;
}

// Copies the built stand-in bundle to `bundle`, with `script` beside it.
inline void InstallStandIn(const std::string& bundle, const kobstandin::AgentScript& script) {
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    std::filesystem::copy(KOB_AGENT_BUNDLE, bundle, std::filesystem::copy_options::recursive);
    kobtest::WriteFile(kobstandin::AgentScriptPath(bundle), script.ToJson());
}

inline std::vector<kobstandin::AgentLogEntry> ReadAgentLog(const std::string& bundle) {
    std::vector<kobstandin::AgentLogEntry> entries;
    std::ifstream in(kobstandin::AgentLogPath(bundle));
    std::string line;
    while (std::getline(in, line)) {
        kobstandin::AgentLogEntry e;
        if (kobstandin::ParseLogLine(line, e))
            entries.push_back(e);
    }
    return entries;
}

inline size_t CountLog(const std::string& bundle, const std::string& transport, const std::string& method = "",
                       const std::string& path = "") {
    size_t n = 0;
    for (const auto& e : ReadAgentLog(bundle))
        if (e.transport == transport && (method.empty() || e.method == method) && (path.empty() || e.path == path))
            ++n;
    return n;
}

// Ends every stand-in Agent that was launched for the bundle (their
// process ids are in its log) and waits until they are gone, so a test never
// leaves an Agent running after it.  They are our children, killed: each is
// reaped as soon as the system has ended it.
inline void EndLaunchedStandIns(const std::string& bundle) {
    for (const auto& e : ReadAgentLog(bundle)) {
        if (e.transport != "launch" || e.status <= 0)
            continue;
        const pid_t pid = static_cast<pid_t>(e.status);
        // Only a process still running the bundle's program is ours: an Agent
        // that ended and was reaped may have handed its id on to another one.
        std::error_code error;
        const std::string inside = std::filesystem::weakly_canonical(bundle, error).string() + "/";
        const std::string running =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
        if (error || running.rfind(inside, 0) != 0) {
            ::waitpid(pid, nullptr, WNOHANG);  // an ended child of ours is reaped
            continue;
        }
        if (::kill(pid, SIGKILL) != 0)
            continue;
        kobtest::WaitFor(
            [pid] {
                ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our child
                return ::kill(pid, 0) != 0;
            },
            kobtest::kEventDeadline, std::chrono::milliseconds(10));
    }
}

// Waits (bounded by `deadline`) until the stand-in has logged its exit.  A
// test asserts it with the event deadline; a fixture's clean-up, whose
// stand-in may not be running at all, passes a shorter moment of its own and
// then ends whatever is left (EndAfterGrace).
inline bool WaitForExit(const std::string& bundle, std::chrono::milliseconds deadline = kobtest::kEventDeadline) {
    return kobtest::WaitFor([&] { return CountLog(bundle, "exit") > 0; }, deadline, std::chrono::milliseconds(20));
}

// A fixture's clean-up: gives a stand-in that was told to shut down a moment
// to log its exit, then ends every one still running, so nothing outlives
// the test however slowly the machine runs.
inline void EndAfterGrace(const std::string& bundle, std::chrono::milliseconds grace) {
    WaitForExit(bundle, grace);
    EndLaunchedStandIns(bundle);
}

// A port on which nothing listens (taken and given back at once).
inline uint16_t FreePort() {
    return kobtest::LoopbackPort(kobtest::LoopbackPort::kBoundOnly).Port();
}

// Short waits: every loop of the status check ends within about a second.
inline Agent::AgentSettings FastSettings() {
    Agent::AgentSettings s;
    s.defaultPort = FreePort();
    s.initialPort = s.defaultPort;
    s.timings.firstProbeTimeoutMs = 200;
    s.timings.probePauseMs = 20;
    s.timings.waitWindowMs = 1500;
    s.timings.finalProbeTimeoutMs = 300;
    s.timings.launchPauseMs = 10;
    s.timings.singleProbeTimeoutMs = 500;
    return s;
}

// Keeps every log line of the process, to show that no token reaches it.
class LogCapture : public crvn::log::Sink {
public:
    void Write(const crvn::log::Entry& entry) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(entry.message + " " + entry.file);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Administrator launches (the path a process running as root takes) go to
// a scripted authorizer that grants and starts the program as we are.
inline void UseGrantingAuthorizer() {
    Kobrinth::Platform::SetAuthorizer(
        std::make_shared<Kobrinth::Platform::ScriptedAuthorizer>(Kobrinth::Platform::AuthorizationStatus::Granted));
}

}  // namespace agenttest
