#pragma once
// Agent::AsyncStatusCheck: finds the Agent's application bundle, reads the
// port it published, asks it over HTTP for its status ("GET /agent") and,
// when no Agent answers, launches it and asks again.
//
// Check runs on the calling thread and blocks for the whole search: with the
// product's timings up to about a minute when it has to start an Agent that
// does not answer.  Stop (from any thread) makes every waiting loop end at
// its next test.  Results come back as booleans and GetLastError; nothing
// throws, and no token is ever logged.
//
// Trust rules the search keeps (see agent/AgentFiles.h): the location
// override file counts only when it belongs to us or root, is not writable
// by others, and never while running as root; a bundle writable by others is
// not started when the start would carry administrator rights; a locale or
// session holding CR, LF or NUL is refused before the launch argument is
// built (each line of it is one option of the Agent).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/AgentPlatform.h"
#include "agent/AgentSettings.h"
#include "agent/AgentStatus.h"

namespace Agent {

enum AgentBranch : uint32_t {
    BRANCH_DEFAULT = 1,
    BRANCH_RETAIL = 2,
    BRANCH_BETA = 3,
    BRANCH_PTR = 4,
};

// Stable values of GetLastError.
inline constexpr int32_t kStatusProbeFailed = 803;
inline constexpr int32_t kStatusNoAgentFound = 2111;
inline constexpr int32_t kStatusLaunchFailed = 2115;

class AsyncStatusCheck {
public:
    // `branchName` compares without case: "beta" 3, "ptr" 4, "default" 1,
    // anything else 2.  The product uid is not kept.
    AsyncStatusCheck(const std::string& productUid, const std::string& baseDirectory, const std::string& locale,
                     const std::string& session, const std::string& branchName,
                     const AgentSettings& settings = AgentSettings(),
                     const AgentPlatform& platform = DefaultAgentPlatform());
    // The branch as a number, kept as given.
    AsyncStatusCheck(const std::string& productUid, const std::string& baseDirectory, const std::string& locale,
                     const std::string& session, uint32_t branch, const AgentSettings& settings = AgentSettings(),
                     const AgentPlatform& platform = DefaultAgentPlatform());
    // The branch fixed at BRANCH_DEFAULT (1).
    AsyncStatusCheck(const std::string& productUid, const std::string& baseDirectory, const std::string& locale,
                     const std::string& session, const AgentSettings& settings = AgentSettings(),
                     const AgentPlatform& platform = DefaultAgentPlatform());
    // Sets the stop flag and waits for the "Agent Init" thread, if any.
    ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // True when a probe succeeded.  With `wait`, first gives an Agent that
    // may be starting time to answer.
    bool Check(bool wait);
    // Sets the stop flag (never cleared again) and waits for "Agent Init".
    void Stop();
    AgentStatus GetStatus() const;
    // The Agent's bundle path; when false, the last location tried.
    bool GetAgentPath(std::string& path) const;
    bool GetAgentPath(char* buffer, uint32_t size) const;
    int32_t GetLastError() const;
    uint32_t GetBranch() const;
    // URL of the last probe.
    std::string GetStatusUrl() const;

    // Check(false) on a thread named "Agent Init", unless that still runs.
    bool StartAsync();
    bool IsAsyncRunning() const;
    void WaitAsync();
    // One probe with the short time-out.
    bool ProbeOnce();

    static uint32_t BranchFromName(const std::string& name);
    // The Agent's launch argument: "--locale=<locale>", then "\n--session=<session>"
    // when there is one, then the branch switch.  False (nothing built) when
    // the locale or the session holds CR, LF or NUL.
    static bool MakeLaunchArgument(const std::string& locale, const std::string& session, uint32_t branch,
                                   std::string& out);

    // The probe's text search over the status reply.
    // The span of the string value of "key": from after its opening quote to
    // the next quote not preceded by a backslash; escapes are left as they are.
    static bool FindJsonValue(const std::string& text, const std::string& key, size_t& begin, size_t& length);
    // The pid: after "pid", the first minus sign, full stop or digit; an
    // optional minus and at most 10 digits that must fit 32 bits.
    static bool ReadPid(const std::string& text, int32_t& pid);
    // The port file's text: leading digits (after blanks); anything outside
    // 1..65535, or no digits, gives `defaultPort`.
    static uint16_t ParsePortText(const std::string& text, uint16_t defaultPort);

    // The most the probe keeps of a status reply and reads of the port and
    // override files.
    static constexpr size_t kMaxStatusReply = 1024 * 1024;
    static constexpr size_t kMaxPortFile = 64;
    static constexpr size_t kMaxOverrideFile = 64 * 1024;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Agent
