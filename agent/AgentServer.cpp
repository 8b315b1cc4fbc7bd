/*
 * Keeps a mutex-guarded record of the running Agent's port, token and pipe base, and stamps it
 * onto outgoing requests. FillRequest goes through Refresh, which runs the status check on a stale
 * record and copies the result; later calls reuse it until Invalidate. A failed check throws and
 * leaves the record stale, so the next request tries again. Shutdown stops the status check before
 * it takes the mutex, because a Refresh on another thread holds that mutex for the whole check.
 */
#include "agent/AgentServer.h"

#include <mutex>

#include "agent/AgentLaunchException.h"
#include "agent/PipePeer.h"
#include "core/Process.h"
#include "core/String.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "log/Message.h"
#include "log/Source.h"

namespace Agent {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

AgentServer::AgentServer(const std::string& directory, const std::string& locale, const std::string& branchName,
                         TransportMode transportIn, const std::string& sessionIn, const AgentSettings& settingsIn,
                         const AgentPlatform& platform)
    : statusCheck(std::make_unique<AsyncStatusCheck>("corvane", directory, locale, sessionIn, branchName, settingsIn,
                                                     platform)),
      transport(transportIn),
      settings(settingsIn),
      effectiveUid(platform.effectiveUid ? platform.effectiveUid : DefaultAgentPlatform().effectiveUid) {}

AgentServer::~AgentServer() {
    statusCheck.reset();
}

void AgentServer::Refresh() {
    Guard guard(mutex);
    if (loaded)
        return;
    if (!statusCheck->Check(false)) {
        port = 0;
        authorizationToken = settings.placeholderToken;
        std::string path;
        // The result can be ignored: when no bundle is found, the path still names the last place
        // searched, and the exception reports that.
        statusCheck->GetAgentPath(path);
        if (path.size() > 1023)
            path.resize(1023);
        throw AgentLaunchException(path);
    }
    const AgentStatus status = statusCheck->GetStatus();
    port = status.port;
    authorizationToken = status.authorization;
    pid = status.pid;
    userId = status.userId;
    session = status.session;
    statusCheck->GetAgentPath(pipeBase);
    loaded = true;
    // The Agent may have reported no token; the placeholder is sent instead of an empty header.
    if (authorizationToken.empty())
        authorizationToken = settings.placeholderToken;
}

// The mutex is released before Refresh. If another thread refreshes in between, `loaded` is true
// again and this Refresh returns at once.
void AgentServer::Invalidate() {
    {
        Guard guard(mutex);
        loaded = false;
    }
    Refresh();
}

void AgentServer::ToggleTransport() {
    Guard guard(mutex);
    if (transport != NAMEDPIPE) {
        transport = NAMEDPIPE;
        CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning) << "Transport changed to NAMEDPIPE";
    } else {
        transport = CURL;
        CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning) << "Transport changed to CURL";
    }
}

void AgentServer::FillRequest(Request& request) {
    Guard guard(mutex);
    // Refresh locks the same mutex again, so it has to be recursive. Holding it throughout keeps
    // port, token and pipe names from one record.
    Refresh();
    request.host = "127.0.0.1";
    request.port = port;
    request.headers["Authorization"] = authorizationToken;
    char pidText[16];
    Kobrinth::String::Printf(pidText, sizeof(pidText), "%d", Kobrinth::Process::GetCurrentProcessId());
    request.headers["pid"] = pidText;
    MakePipeName(request.pipeNameWithPort, pipeBase, port, true);
    MakePipeName(request.pipeNameWithoutPort, pipeBase, port, false);
    request.transport = transport;
    if (transport != CURL) {
        // A pipe whose listener runs as another user is not the Agent: the
        // name is left empty, so the pipe transport cannot reach it.
        const uint32_t ownUid = effectiveUid();
        for (std::string* name : {&request.pipeNameWithPort, &request.pipeNameWithoutPort}) {
            // Only Untrusted empties a name; any other result leaves it for the transport to try.
            if (CheckPipePeer(*name, ownUid) == PipePeer::Untrusted) {
                CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
                    << "Pipe " << *name << " not used: it is served by another user";
                name->clear();
            }
        }
    }
}

// Base "/a/Agent.app" with port 1120 gives "/a/Agent.app.1120.pipe", or "/a/Agent.app.pipe"
// without the flag.
void AgentServer::MakePipeName(std::string& out, const std::string& base, uint16_t portIn, bool withPort) {
    out = base.size() > 1023 ? base.substr(0, 1023) : base;
    if (withPort)
        out += "." + std::to_string(portIn);
    out += ".pipe";
}

void AgentServer::Shutdown() {
    statusCheck->Stop();
    Guard guard(mutex);
    if (port == 0)
        return;
    Request request;
    try {
        // A stale record makes this check again, but with the stop flag set the check can only
        // probe, not launch an Agent just to end it.
        FillRequest(request);
    } catch (const AgentLaunchException&) {
        return;
    }
    request.method = "DELETE";
    request.path = "/agent";
    Response response;
    SendAgentRequest(request, response);
}

bool AgentServer::ParseReply(const Response& response, json::Object& out) {
    out = json::Object();
    if (response.body.Size() == 0)
        return true;
    try {
        json::Reader::Read(out, response.body.Text());
    } catch (const json::Exception&) {
        return false;
    }
    return true;
}

bool AgentServer::ParseReply(const Response& response, ParsedData& out) {
    out.Clear();
    const bool ok = ParseReply(response, out.object);
    // Rebuilt after a failed parse too, so the names match whatever the object now holds.
    out.RebuildNames();
    return ok;
}

std::string AgentServer::GetVersion() const {
    // Asks the status check, not the record, so it does not wait for a Refresh that holds the
    // mutex.
    return statusCheck->GetStatus().version;
}

std::string AgentServer::GetSession() const {
    Guard guard(mutex);
    return session;
}

std::string AgentServer::GetUserId() const {
    Guard guard(mutex);
    return userId;
}

int32_t AgentServer::GetPid() const {
    Guard guard(mutex);
    return pid;
}

uint16_t AgentServer::GetPort() const {
    Guard guard(mutex);
    return port;
}

bool AgentServer::IsLoaded() const {
    Guard guard(mutex);
    return loaded;
}

TransportMode AgentServer::GetTransport() const {
    Guard guard(mutex);
    return transport;
}

std::string AgentServer::GetPipeBase() const {
    Guard guard(mutex);
    return pipeBase;
}

const std::string& GetExecutableDirectory() {
    // The static is initialised once, even with several threads calling; a failure is kept as ""
    // and not tried again.
    static const std::string directory = [] {
        char buffer[2048];
        return Kobrinth::Process::GetApplicationDirectory(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
    }();
    return directory;
}

}  // namespace Agent
