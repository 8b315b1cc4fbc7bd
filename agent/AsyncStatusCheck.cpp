/*
 * Finds the local Agent, asks it for its status over loopback HTTP and launches it when it does
 * not answer. Check drives this: probe, launch if needed, then probe repeatedly until the window
 * closes. Probe takes the port from the last success or from the port file beside the bundle, and
 * publishes a reply only after its required values have been read. One mutex runs checks one at a
 * time, and a second, held briefly, lets the getters read while a check is in progress. Stop sets
 * a flag that is not cleared again, so later checks can still probe once but not launch.
 */
#include "agent/AsyncStatusCheck.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/AgentFiles.h"
#include "agent/PipePeer.h"
#include "core/Event.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/Process.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "core/URL.h"
#include "log/Message.h"
#include "log/Source.h"
#include "platform/LaunchTrust.h"

namespace Agent {
namespace {

crvn::log::Source s_log("Agent", crvn::log::kDebug);

// Receiver of one status probe: a synchronous GET with the header "PID".
class HttpCallback : public Kobrinth::URL::DownloadCallback {
public:
    // Built here because GetHeaders hands out a pointer to this map; the receiver has to outlive
    // the download.
    explicit HttpCallback(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {
        char pid[16];
        Kobrinth::String::Printf(pid, sizeof(pid), "%d", Kobrinth::Process::GetCurrentProcessId());
        headers_["PID"] = pid;
    }

    bool WantsBody() override { return true; }
    void OnStatus(int32_t status) override { status_ = status; }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    const Kobrinth::URL::HeaderMap* GetHeaders() override { return &headers_; }
    bool IsSynchronous() override { return true; }
    // OnFinished stores the result before it sets the event, so whoever wakes here finds it filled
    // in.
    void WaitForCompletion() override { Kobrinth::Lock::EventWait(&done_); }
    const char* GetMethod() override { return "GET"; }
    bool ReservedFlag() override { return true; }
    bool OnData(const uint8_t* data, int32_t length) override {
        // Also keeps a negative length from turning into a huge size_t below.
        if (length <= 0)
            return true;
        // A status reply is small; a peer that sends without end is not the Agent.
        if (body_.size() + static_cast<size_t>(length) > AsyncStatusCheck::kMaxStatusReply)
            return false;
        body_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    void OnFinished(Kobrinth::URL::DownloadResult result) override {
        result_ = result;
        Kobrinth::Lock::EventSet(&done_);
    }

    // Starts at -1, so a download that never reports a status cannot pass the test for 200.
    int32_t status_ = -1;
    Kobrinth::URL::DownloadResult result_ = Kobrinth::URL::DOWNLOAD_FAILED;
    std::string body_;

private:
    uint32_t timeoutMs_;
    Kobrinth::URL::HeaderMap headers_;
    Kobrinth::Lock::Event done_;
};

bool HasLineBreakOrNul(const std::string& text) {
    // The length 3 is needed: built from the bare literal, the string would end before the NUL and
    // that character would go unnoticed.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Copies `span` into a fixed text field when it fits with its terminator.
template <size_t N>
bool CopyIfFits(char (&field)[N], const std::string& text, size_t begin, size_t length) {
    // N includes the terminator: a 32-byte field takes 31 characters, while 32 are refused and
    // leave the field as it was.
    if (length + 1 > N)
        return false;
    std::memcpy(field, text.data() + begin, length);
    field[length] = 0;
    return true;
}

using Kobrinth::Path::JoinPath;

uint64_t ElapsedMs(uint64_t since) {
    // Unsigned arithmetic: should the clock ever read earlier than `since`, the difference wraps
    // to a huge value and ends a waiting loop instead of prolonging it.
    return Kobrinth::Time::GetTimeMs() - since;
}

}  // namespace

// Shared by the caller's thread and the "Agent Init" thread. `checkMutex` is taken first and held
// for a whole check or single probe, `mutex` only around short field accesses inside it.
// Directory, locale, branch, settings and hooks do not change after construction, so they are read
// without a lock. `threadMutex` guards the thread record alone.
struct AsyncStatusCheck::Impl {
    Impl(const std::string& baseIn, const std::string& localeIn, const std::string& sessionIn, uint32_t branchIn,
         const AgentSettings& settingsIn, const AgentPlatform& platformIn)
        : baseDirectory(baseIn), locale(localeIn), branch(branchIn), settings(settingsIn), platform(platformIn) {
        const AgentPlatform defaults = DefaultAgentPlatform();
        // Empty hooks get the default, so the rest of the code calls them without testing.
        if (!platform.launch)
            platform.launch = defaults.launch;
        if (!platform.effectiveUid)
            platform.effectiveUid = defaults.effectiveUid;
        if (!platform.sharedDataPath)
            platform.sharedDataPath = defaults.sharedDataPath;
        status.port = settings.initialPort;
        Kobrinth::String::Copy(status.session, sessionIn.c_str(), sizeof(status.session));
    }

    bool Check(bool wait);
    bool Probe(uint32_t timeoutMs);
    bool WaitingLoop(uint64_t start);
    uint16_t ReadPort();
    bool FindAgentDefault(std::string& path);
    bool ReadOverrideFile(std::string& path);
    bool LaunchAgent(uint32_t pauseMs);

    static int32_t InitThread(void* argument) {
        // The result is dropped; callers learn the outcome from GetStatus or GetLastError.
        static_cast<Impl*>(argument)->Check(false);
        return 0;
    }

    mutable std::mutex mutex;  // guards the fields the getters read
    std::mutex checkMutex;     // one check at a time
    AgentStatus status;
    std::string baseDirectory;
    std::string locale;
    int32_t lastError = 0;
    uint32_t branch;
    // The port of the last successful probe, or 0. While it is not 0, `statusUrl` holds the
    // address for that same port; Probe relies on the pair matching.
    uint16_t knownPort = 0;
    std::string statusUrl;
    std::atomic<bool> stop{false};
    std::atomic<bool> overrideWarned{false};
    Kobrinth::Thread::ThreadRecord* initThread = nullptr;
    std::mutex threadMutex;
    AgentSettings settings;
    AgentPlatform platform;
};

// With `wait`, an Agent that is perhaps still starting first gets a full waiting window; without
// it, one long probe decides whether to launch. After a launch a new window begins, followed by
// one last long probe for an Agent that is slow to answer.
bool AsyncStatusCheck::Impl::Check(bool wait) {
    std::lock_guard<std::mutex> guard(checkMutex);
    const StatusCheckTimings& t = settings.timings;
    if (wait) {
        if (WaitingLoop(Kobrinth::Time::GetTimeMs()))
            return true;
    }
    if (Probe(t.finalProbeTimeoutMs))
        return true;
    // Tested again after the probe, which can take long: a Stop that arrived meanwhile must not be
    // followed by a launch.
    if (stop || !LaunchAgent(t.launchPauseMs))
        return false;
    if (WaitingLoop(Kobrinth::Time::GetTimeMs()))
        return true;
    // Without this test a Stop during the loop would still cost the long final probe.
    if (stop)
        return false;
    return Probe(t.finalProbeTimeoutMs);
}

// Probes with a growing time-out, pausing between probes, while the stop
// flag is clear and the window has not passed.
bool AsyncStatusCheck::Impl::WaitingLoop(uint64_t start) {
    const StatusCheckTimings& t = settings.timings;
    uint32_t timeoutMs = t.firstProbeTimeoutMs;
    // The window is tested only between probes, so the last one may overrun it. With the defaults,
    // if each probe uses up its time-out, probes start at 0, 1100, 3200, 7300 and 15400 ms; the
    // fifth has 16000 ms and the loop ends at 31500 ms. Stop likewise takes effect only between
    // probes.
    while (!stop && ElapsedMs(start) < static_cast<uint64_t>(t.waitWindowMs) + 1) {
        if (Probe(timeoutMs))
            return true;
        Kobrinth::Thread::Sleep(t.probePauseMs);
        // Probes that fail at once double the value quickly: from 1000, 22 doublings give
        // 4194304000, and the next would overflow, so it is held at UINT32_MAX.
        timeoutMs = timeoutMs > UINT32_MAX / 2 ? UINT32_MAX : timeoutMs * 2;
    }
    return false;
}

bool AsyncStatusCheck::Impl::Probe(uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set up front so that every early return below reports a failure; only the end of a
        // successful probe sets it to 0.
        lastError = kStatusProbeFailed;
    }
    // Anybody may listen on a loopback port: a service of another user is
    // not our Agent, whatever it would answer (we start our own instead),
    // and would receive our token with every request.  Nothing is sent to
    // it, not even the probe.
    auto ours = [this](uint16_t at) {
        const PipePeer owner = CheckTcpPeer(at, platform.effectiveUid());
        if (owner == PipePeer::Untrusted) {
            CRVN_LOG(s_log, crvn::log::kError)
                << "The service at 127.0.0.1:" << at << " is not taken for the Agent: it runs as another user";
        }
        // Anything but Trusted prevents the request. Only Untrusted is logged, so other outcomes
        // do not fill the log while a waiting loop repeats.
        return owner == PipePeer::Trusted;
    };
    std::unique_ptr<HttpCallback> receiver;
    uint16_t port = 0;
    bool ok = false;
    if (knownPort != 0) {
        port = knownPort;
        // Cleared before use: if this attempt fails, the port is read afresh below, and if the
        // reply turns out unusable, the next probe does so. Success stores it again at the end.
        knownPort = 0;
        receiver = std::make_unique<HttpCallback>(timeoutMs);
        // Reads `statusUrl` without `mutex`: only Probe writes it, and both callers of Probe hold
        // `checkMutex`.
        ok = ours(port) && Kobrinth::URL::DownloadURL(statusUrl.c_str(), receiver.get());
    }
    if (!ok) {
        port = ReadPort();
        char url[64];
        Kobrinth::String::Printf(url, sizeof(url), "http://127.0.0.1:%d/agent", static_cast<int>(port));
        {
            std::lock_guard<std::mutex> guard(mutex);
            statusUrl = url;
        }
        // A new receiver, since the failed attempt's one may hold part of a body and an event
        // already set.
        receiver = std::make_unique<HttpCallback>(timeoutMs);
        if (!ours(port) || !Kobrinth::URL::DownloadURL(url, receiver.get()))
            return false;
    }
    if (receiver->status_ != 200)
        return false;
    const std::string& text = receiver->body_;

    AgentStatus next;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Works on a copy, so a reply refused halfway changes nothing the getters see, and
        // optional keys missing from the reply keep their earlier values.
        next = status;
    }
    size_t begin = 0;
    size_t length = 0;
    // Version and pid are required: without either, the answer does not count as the Agent's. The
    // user id, token and session are optional.
    if (!FindJsonValue(text, "version", begin, length) || !CopyIfFits(next.version, text, begin, length))
        return false;
    if (!ReadPid(text, next.pid))
        return false;
    if (FindJsonValue(text, "user_id", begin, length))
        next.userId = text.substr(begin, length);
    if (FindJsonValue(text, "authorization", begin, length))
        CopyIfFits(next.authorization, text, begin, length);  // too long: the old token stays
    if (FindJsonValue(text, "session", begin, length))
        CopyIfFits(next.session, text, begin, length);
    next.found = 1;
    next.port = port;

    // Status, port and error change under one lock, so a getter sees either the old status or the
    // complete new one.
    std::lock_guard<std::mutex> guard(mutex);
    status = next;
    knownPort = port;
    lastError = 0;
    return true;
}

// The port file is the bundle's path plus ".dat", as in "/a/Agent.app.dat". It is read again
// whenever no known port works, so a port the Agent publishes after its launch is picked up by a
// later probe. No bundle, an unreadable file or text without a valid port all give the default
// port.
uint16_t AsyncStatusCheck::Impl::ReadPort() {
    std::string path;
    if (!FindAgentDefault(path))
        return settings.defaultPort;
    std::string text;
    if (!ReadSmallFile(path + ".dat", kMaxPortFile, text))
        text.clear();
    return ParsePortText(text, settings.defaultPort);
}

// Tries the override file, then the folder derived from the base directory, then the shared data
// folder, and returns the first bundle that exists. On false, `path` still holds the last
// candidate, which callers use in their messages.
bool AsyncStatusCheck::Impl::FindAgentDefault(std::string& path) {
    if (ReadOverrideFile(path))
        return true;

    std::string base = baseDirectory;
    // The base may name a file; the search then starts from its folder.
    if (Kobrinth::File::IsRegularFile(base.c_str())) {
        char folder[2048];
        Kobrinth::Path::Split(base.c_str(), folder, sizeof(folder), nullptr, 0);
        base = folder;
    }
    // Has to come before the search below, which looks for forward slashes only.
    std::replace(base.begin(), base.end(), '\\', '/');
    // A base already inside the product tree is cut back to its root, so the suffix is not added
    // twice: "/Games/Apps/Corvane/Agent" becomes "/Games".
    if (const char* cut =
            Kobrinth::String::FindNoCase(base.c_str(), "/Apps/Corvane/", static_cast<int32_t>(base.size())))
        base.resize(static_cast<size_t>(cut - base.c_str()));
    path = JoinPath(JoinPath(base, "Apps/Corvane/Agent"), "/Agent.app");
    if (Kobrinth::File::IsDirectory(path.c_str()))
        return true;

    std::string shared;
    if (!platform.sharedDataPath(shared))
        return false;
    path = JoinPath(JoinPath(shared, "Corvane/Agent"), "/Agent.app");
    return Kobrinth::File::IsDirectory(path.c_str());
}

// The override file's name is the base directory up to its last dot plus "DEBUG":
// "/Games/Corvane.app" gives "/Games/Corvane.DEBUG". False makes the caller go on to the usual
// places.
bool AsyncStatusCheck::Impl::ReadOverrideFile(std::string& path) {
    const size_t dot = baseDirectory.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string overridePath = baseDirectory.substr(0, dot + 1) + "DEBUG";
    std::string text;
    FileOwnership ownership;
    if (!ReadSmallFile(overridePath, kMaxOverrideFile, text, &ownership)) {
        path.clear();
        return false;
    }
    const uint32_t euid = platform.effectiveUid();
    // Ownership is judged before any of the text is used, so a refused file has no influence on
    // the path.
    if (!IsOverrideFileTrusted(ownership, euid)) {
        // Every probe searches again; one warning is enough.
        if (!overrideWarned.exchange(true)) {
            CRVN_LOG(s_log, crvn::log::kWarning)
                << "Agent location override " << overridePath << " ignored: "
                << (euid == 0 ? "running as root"
                              : "it must belong to this user or root and not be writable by others");
        }
        path.clear();
        return false;
    }
    // Takes the first occurrence of the key and everything after it up to the line's end:
    // "agentdir=/opt/a\r\n" gives "/opt/a". The last line needs no line break.
    auto value = [&text](const char* key, std::string& out) {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return false;
        const size_t start = at + std::strlen(key);
        const size_t end = text.find_first_of("\r\n", start);
        out = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return true;
    };
    std::string folder;
    // "agentdir=" wins when both keys are present; it names the folder that holds the bundle,
    // while "crvndir=" names the one above it.
    if (value("agentdir=", folder)) {
        path = JoinPath(folder, "/Agent.app");
    } else if (value("crvndir=", folder)) {
        path = JoinPath(JoinPath(folder, "/Agent"), "/Agent.app");
    } else {
        path.clear();
        return false;
    }
    // A folder without a bundle gives false, so a stale override does not keep the usual places
    // from being searched.
    return Kobrinth::File::IsDirectory(path.c_str());
}

// Each step must succeed before the next: find the bundle, build its argument, check its
// ownership, start it. Each failure stores its code over the probe's, and Check then returns
// without probing again, so GetLastError tells why nothing was launched.
bool AsyncStatusCheck::Impl::LaunchAgent(uint32_t pauseMs) {
    auto fail = [this](int32_t code) {
        std::lock_guard<std::mutex> guard(mutex);
        lastError = code;
        return false;
    };
    std::string path;
    if (!FindAgentDefault(path)) {
        CRVN_LOG(s_log, crvn::log::kWarning) << "No Agent found to launch (last tried " << path << ")";
        return fail(kStatusNoAgentFound);
    }
    std::string session;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Copied under the lock. An earlier reply may have replaced the session given at creation,
        // and a relaunched Agent then gets the newer one.
        session = status.session;
    }
    std::string argument;
    if (!MakeLaunchArgument(locale, session, branch, argument)) {
        CRVN_LOG(s_log, crvn::log::kError) << "Agent not launched: the locale or session holds a line break";
        return fail(kStatusLaunchFailed);
    }
    // A bundle that others own or can change would run their code with our
    // rights (as root: with administrator rights).
    const uint32_t uid = platform.effectiveUid();
    const std::string problem = Kobrinth::Platform::LaunchProblem(path, uid);
    if (!problem.empty()) {
        CRVN_LOG(s_log, crvn::log::kError)
            << "Agent " << path << " not launched: it must belong to " << (uid == 0 ? "root" : "root or this user")
            << " and not be writable by others (" << problem << ")";
        return fail(kStatusLaunchFailed);
    }
    if (!platform.launch(path, argument)) {
        CRVN_LOG(s_log, crvn::log::kError) << "Agent launch failed: " << path;
        return fail(kStatusLaunchFailed);
    }
    CRVN_LOG(s_log, crvn::log::kInfo) << "Agent launched: " << path;
    // Sleeps before the caller reads the clock for its waiting loop, so the pause does not use up
    // the window.
    Kobrinth::Thread::Sleep(pauseMs);
    return true;
}

AsyncStatusCheck::AsyncStatusCheck(const std::string& productUid, const std::string& baseDirectory,
                                   const std::string& locale, const std::string& session, const std::string& branchName,
                                   const AgentSettings& settings, const AgentPlatform& platform)
    : AsyncStatusCheck(productUid, baseDirectory, locale, session, BranchFromName(branchName), settings, platform) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string& /*productUid*/, const std::string& baseDirectory,
                                   const std::string& locale, const std::string& session, uint32_t branch,
                                   const AgentSettings& settings, const AgentPlatform& platform)
    : impl_(std::make_unique<Impl>(baseDirectory, locale, session, branch, settings, platform)) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string& productUid, const std::string& baseDirectory,
                                   const std::string& locale, const std::string& session, const AgentSettings& settings,
                                   const AgentPlatform& platform)
    : AsyncStatusCheck(productUid, baseDirectory, locale, session, uint32_t{BRANCH_DEFAULT}, settings, platform) {}

// The background thread works on a raw pointer to the Impl, so it must have ended before `impl_`
// is freed.
AsyncStatusCheck::~AsyncStatusCheck() {
    Stop();
}

bool AsyncStatusCheck::Check(bool wait) {
    return impl_->Check(wait);
}

void AsyncStatusCheck::Stop() {
    // The flag goes first; otherwise the wait would last for the whole check. A Check running on a
    // caller's own thread sees the flag too but is not waited for.
    impl_->stop = true;
    WaitAsync();
}

AgentStatus AsyncStatusCheck::GetStatus() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->status;
}

bool AsyncStatusCheck::GetAgentPath(std::string& path) const {
    return impl_->FindAgentDefault(path);
}

// The result says whether a bundle was found, not whether its path fitted the buffer; on false the
// buffer gets the last place tried.
bool AsyncStatusCheck::GetAgentPath(char* buffer, uint32_t size) const {
    std::string path;
    const bool found = GetAgentPath(path);
    Kobrinth::String::Copy(buffer, path.c_str(), static_cast<int32_t>(size));
    return found;
}

// Reads as a probe failure while a probe is still under way, because Probe sets that code first.
int32_t AsyncStatusCheck::GetLastError() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->lastError;
}

uint32_t AsyncStatusCheck::GetBranch() const {
    return impl_->branch;
}

std::string AsyncStatusCheck::GetStatusUrl() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->statusUrl;
}

// At most one background thread exists: a running one is kept and counts as success, a finished
// one is waited for and closed before its record is reused. A direct Check at the same time simply
// queues on `checkMutex`.
bool AsyncStatusCheck::StartAsync() {
    std::lock_guard<std::mutex> guard(impl_->threadMutex);
    if (impl_->initThread) {
        if (Kobrinth::Thread::IsRunning(impl_->initThread))
            return true;
        Kobrinth::Thread::Wait(impl_->initThread);
        Kobrinth::Thread::Close(impl_->initThread);
        impl_->initThread = nullptr;
    }
    return Kobrinth::Thread::Create(&Impl::InitThread, impl_.get(), &impl_->initThread, "Agent Init", 0, 0);
}

bool AsyncStatusCheck::IsAsyncRunning() const {
    std::lock_guard<std::mutex> guard(impl_->threadMutex);
    return impl_->initThread && Kobrinth::Thread::IsRunning(impl_->initThread);
}

// Holds `threadMutex` during the wait, so StartAsync and IsAsyncRunning block until the thread has
// ended. This cannot deadlock, as the thread's own code does not take that mutex.
void AsyncStatusCheck::WaitAsync() {
    std::lock_guard<std::mutex> guard(impl_->threadMutex);
    if (!impl_->initThread)
        return;
    Kobrinth::Thread::Wait(impl_->initThread);
    Kobrinth::Thread::Close(impl_->initThread);
    impl_->initThread = nullptr;
}

// Never launches. The short time-out limits only the probe: if a check is running, this first
// waits for it to finish.
bool AsyncStatusCheck::ProbeOnce() {
    std::lock_guard<std::mutex> guard(impl_->checkMutex);
    return impl_->Probe(impl_->settings.timings.singleProbeTimeoutMs);
}

// Case is ignored, and any other name, an empty one included, means retail.
uint32_t AsyncStatusCheck::BranchFromName(const std::string& name) {
    if (Kobrinth::String::EqualNoCase(name.c_str(), "beta"))
        return BRANCH_BETA;
    if (Kobrinth::String::EqualNoCase(name.c_str(), "ptr"))
        return BRANCH_PTR;
    if (Kobrinth::String::EqualNoCase(name.c_str(), "default"))
        return BRANCH_DEFAULT;
    return BRANCH_RETAIL;
}

// Locale "enUS", session "abc" and the beta branch give
// "--locale=enUS\n--session=abc\n--switcherbeta". A branch outside the cases adds no switch line.
// On false, `out` is empty.
bool AsyncStatusCheck::MakeLaunchArgument(const std::string& locale, const std::string& session, uint32_t branch,
                                          std::string& out) {
    out.clear();
    // Each line of the argument is one option when the Agent is started as
    // root: a line break in a value would add options of its choosing.
    if (HasLineBreakOrNul(locale) || HasLineBreakOrNul(session))
        return false;
    out = "--locale=" + locale;
    if (!session.empty())
        out += "\n--session=" + session;
    switch (branch) {
        case 0:
        case BRANCH_RETAIL: out += "\n--switcherretail"; break;
        case BRANCH_BETA: out += "\n--switcherbeta"; break;
        case BRANCH_PTR: out += "\n--switcherptr"; break;
        default: break;
    }
    return true;
}

// A plain text search, not a JSON parser: it takes the first occurrence of the quoted key and
// expects a string value. The search for the opening quote starts two characters past the key, so
// at least two characters, such as a colon and a space, must stand between them. In {"version":
// "1.2"} the key is at 1, the search starts at 12 and finds the quote there, the closing one is at
// 16, and the span is begin 13, length 3.
bool AsyncStatusCheck::FindJsonValue(const std::string& text, const std::string& key, size_t& begin, size_t& length) {
    const std::string quoted = "\"" + key + "\"";
    const size_t at = text.find(quoted);
    if (at == std::string::npos)
        return false;
    const size_t from = at + quoted.size() + 2;
    if (from >= text.size())
        return false;
    const size_t open = text.find('"', from);
    if (open == std::string::npos)
        return false;
    size_t close = open + 1;
    for (;;) {
        close = text.find('"', close);
        if (close == std::string::npos)
            return false;
        // A quote after a backslash belongs to the value, so the search goes on behind it. The
        // span is returned raw, with its backslashes.
        if (text[close - 1] != '\\')
            break;
        ++close;
    }
    begin = open + 1;
    length = close - begin;
    return true;
}

bool AsyncStatusCheck::ReadPid(const std::string& text, int32_t& pid) {
    const size_t at = text.find("\"pid\"");
    if (at == std::string::npos)
        return false;
    // The 5 is the length of the key with its quotes; the search then skips the colon and any
    // blanks up to the number.
    size_t i = text.find_first_of("-.0123456789", at + 5);
    if (i == std::string::npos)
        return false;
    bool negative = false;
    if (text[i] == '-') {
        negative = true;
        ++i;
    } else if (text[i] == '.') {
        return false;
    }
    // At most 10 digits, and the value must fit 32 bits: a long digit run
    // is no pid.
    int64_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (++digits > 10)
            return false;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (negative)
        value = -value;
    // Ten digits fit the 64-bit value but not always a pid: 4294967295 gets through the loop and
    // is refused here, leaving `pid` unchanged.
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    pid = static_cast<int32_t>(value);
    return true;
}

// Skips leading blanks, reads digits and ignores what follows them: " 6881\n" gives 6881. "70000",
// "0" and text without a leading number give the default.
uint16_t AsyncStatusCheck::ParsePortText(const std::string& text, uint16_t defaultPort) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    uint32_t value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        any = true;
        // Cannot overflow: `value` is at most 65535 before this step, so at most 655359 after it.
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 65535)
            return defaultPort;  // also stops long digit runs
        ++i;
    }
    if (!any || value == 0)
        return defaultPort;
    return static_cast<uint16_t>(value);
}

}  // namespace Agent
