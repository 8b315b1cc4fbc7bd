#include "agent/Transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "agent/AgentPlatform.h"
#include "agent/PipePeer.h"
#include "core/NamedPipe.h"
#include "core/String.h"
#include "log/Message.h"
#include "log/Source.h"
#include "platform/Http.h"

namespace Agent {

namespace {

crvn::log::Source s_log("Agent", crvn::log::kDebug);

// Hands the curl layer's pieces to the response body.
class BodyWriter : public Kobrinth::Platform::HttpHandler {
public:
    explicit BodyWriter(Response& response) : response_(response) {}
    bool OnHttpResponse(const Kobrinth::Platform::HttpResponseInfo&) override { return true; }
    bool OnHttpData(const uint8_t* data, size_t size) override {
        if (size > kMaxReplyBytes - std::min(kMaxReplyBytes, response_.body.Size())) {
            tooLong_ = true;
            return false;
        }
        return CurlTransport::WriteCallback(data, 1, size, &response_.body) == size;
    }
    bool TooLong() const { return tooLong_; }
    void OnHttpDone(const Kobrinth::Platform::HttpOutcome&) override {}

private:
    Response& response_;
    bool tooLong_ = false;
};

}  // namespace

namespace Transport {

// The pipe transport's dispatcher: one message out, one reply in.
class ClientDispatcher : public Kobrinth::NamedPipe::Dispatcher {
public:
    ClientDispatcher(Response& response, std::string pipeName, uint32_t timeoutMs)
        : response_(response), pipeName_(std::move(pipeName)), timeoutMs_(timeoutMs) {}

    void Queue(std::string message) { messages_.push_back(std::move(message)); }

    void OnData(const uint8_t* data, uint32_t length, bool last) override {
        reply_.append(reinterpret_cast<const char*>(data), length);
        if (reply_.empty() || !last)
            return;
        running_ = false;
        if (reply_.size() < 4) {
            // Every reply holds at least its 4-byte status; a shorter one is a failed attempt.
            failed_ = true;
            return;
        }
        uint32_t status = 0;
        std::memcpy(&status, reply_.data(), 4);
        size_t bodySize = reply_.size() - 4;
        if (bodySize > 0 && reply_.back() == '\0')
            --bodySize;
        response_.status = status;
        response_.body.Resize(0);
        if (!response_.body.Append(reply_.data() + 4, bodySize))
            failed_ = true;
    }

    void GetNextMessage(std::string& message) override {
        if (messages_.empty()) {
            // Asked again without a completed reply (an empty one): this attempt failed.
            running_ = false;
            failed_ = true;
            return;
        }
        message = std::move(messages_.front());
        messages_.pop_front();
        handedOut_ = true;
    }

    bool IsRunning() override { return running_; }
    const char* GetPipeName() override { return pipeName_.c_str(); }
    void OnError(const char* format, const char*, int) override {
        // Only the write failure matters here: the peer got no whole request.
        if (std::strncmp(format, "Error writing", 13) == 0)
            writeFailed_ = true;
        failed_ = true;
    }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    // A request carries our token: only a listener that runs as us or as root may have it.
    bool AcceptPeer(uint32_t peerUid) override {
        return IsPipePeerUidTrusted(peerUid, DefaultAgentPlatform().effectiveUid());
    }

    bool Failed() const { return failed_; }
    // The whole request was written to a peer.
    bool Sent() const { return handedOut_ && !writeFailed_; }

private:
    bool running_ = true;
    std::string reply_;
    std::deque<std::string> messages_;
    Response& response_;
    std::string pipeName_;
    uint32_t timeoutMs_;
    bool failed_ = false;
    bool handedOut_ = false;
    bool writeFailed_ = false;
};

}  // namespace Transport

bool ResponseBuffer::Resize(uint32_t size) {
    if (size == 0) {
        std::vector<uint8_t>().swap(bytes_);
        return true;
    }
    try {
        if (size > bytes_.capacity()) {
            size_t grown = bytes_.capacity() * 2;
            bytes_.reserve(grown > size ? grown : size);
        }
        bytes_.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ResponseBuffer::Append(const void* data, size_t size) {
    if (size == 0)
        return true;
    size_t old = bytes_.size();
    if (old > kMaxReplyBytes || size > kMaxReplyBytes - old)
        return false;
    if (!Resize(static_cast<uint32_t>(old + size)))
        return false;
    std::memcpy(bytes_.data() + old, data, size);
    return true;
}

uint32_t RequestTimeoutMs(const Request& request) {
    if (request.timeoutMs)
        return request.timeoutMs;
    // Telling the Agent to stop must not hold up the program's own exit.
    if (request.method == "DELETE" && request.path == "/agent")
        return kShutdownRequestTimeoutMs;
    return kDefaultRequestTimeoutMs;
}

namespace CurlTransport {

std::string MakeUrl(Request& request) {
    if (request.host.empty())
        return request.path;
    if (request.url.empty()) {
        // Built whole: a URL cut to a buffer would name another resource.
        request.url = "http://" + request.host + ":" + std::to_string(request.port) + request.path;
    }
    return request.url;
}

size_t WriteCallback(const void* data, size_t size, size_t count, ResponseBuffer* body) {
    if (count != 0 && size > std::numeric_limits<size_t>::max() / count)
        return 0;
    size_t n = size * count;
    return body->Append(data, n) ? n : 0;
}

int32_t Send(Request& request, Response& response, bool* sent) {
    Kobrinth::Platform::HttpRequestSpec spec;
    spec.url = MakeUrl(request);
    spec.method = request.method;
    // A local API has no redirects, and only plain http: goes to the loopback.
    spec.followRedirects = false;
    spec.protocols = "http";
    spec.redirectProtocols = "http";
    spec.useProxy = false;
    spec.connectTimeoutMs = kConnectTimeoutMs;
    spec.totalTimeoutMs = RequestTimeoutMs(request);
    spec.headers.push_back({"User-Agent", "pyrrant-agent/1.0"});
    for (const auto& [name, value] : request.headers)
        spec.headers.push_back({name, value});
    if (!request.body.empty()) {
        spec.hasBody = true;
        spec.body = request.body;
        spec.headers.push_back({"Content-Type", "text/plain"});
    }

    // Whoever listens at the Agent's port receives our token: the request
    // goes out only on a connection whose other end belongs to us or root.
    bool refused = false;
    spec.checkConnection = [&request, &refused](const Kobrinth::Platform::HttpConnection& connection) {
        const uint32_t ownUid = DefaultAgentPlatform().effectiveUid();
        uint32_t owner = 0;
        const PipePeer peer = CheckTcpConnection(connection.peerAddress, connection.peerPort, connection.localAddress,
                                                 connection.localPort, ownUid, &owner);
        if (peer == PipePeer::Trusted)
            return true;
        refused = true;
        if (peer == PipePeer::Untrusted) {
            CRVN_LOG(s_log, crvn::log::kError)
                << "Agent request " << request.method << " " << request.path << " not sent: the service at "
                << connection.peerAddress << ":" << connection.peerPort << " runs as user " << owner << ", not as user "
                << ownUid << "; it is not our Agent";
        } else {
            CRVN_LOG(s_log, crvn::log::kError) << "Agent request " << request.method << " " << request.path
                                               << " not sent: the owner of the service at " << connection.peerAddress
                                               << ":" << connection.peerPort << " cannot be read";
        }
        return false;
    };

    bool anySent = false;
    bool tooLong = false;
    Kobrinth::Platform::HttpOutcome outcome;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Whatever a failed attempt received is not part of the answer.
        response.Clear();
        BodyWriter writer(response);
        outcome = Kobrinth::Platform::HttpPerform(spec, writer);
        tooLong = writer.TooLong();
        anySent = anySent || outcome.requestSent;
        if (outcome.curlCode == 0)
            break;
        // Only a request that never went out may be sent again, and never
        // to a service that is not our Agent.
        if (outcome.requestSent || refused)
            break;
    }
    response.status = outcome.status > 0 ? static_cast<uint32_t>(outcome.status) : 0;
    if (outcome.curlCode != 0) {
        if (tooLong) {
            CRVN_LOG(s_log, crvn::log::kError) << "Agent reply to " << request.method << " " << request.path
                                               << " not taken: longer than " << kMaxReplyBytes << " bytes";
        }
        response.body.Resize(0);
    }
    if (sent)
        *sent = anySent;
    return outcome.curlCode;
}

}  // namespace CurlTransport

namespace PipeTransport {

std::string BuildRequest(const Request& request) {
    std::string out;
    out += request.method;
    out += '\0';
    out += request.path;
    out += '\0';
    for (const auto& [name, value] : request.headers) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    out += '\0';
    out += request.body;
    out += '\0';
    return out;
}

std::string PickPipeName(Request& request, bool retry) {
    if (retry)
        request.pipeToggle = !request.pipeToggle;
    return request.pipeToggle ? request.pipeNameWithoutPort : request.pipeNameWithPort;
}

int32_t Send(Request& request, Response& response, bool* sent) {
    const std::string message = BuildRequest(request);
    int32_t result = -1;
    bool anySent = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        response.Clear();
        Transport::ClientDispatcher dispatcher(response, PickPipeName(request, attempt == 1),
                                               RequestTimeoutMs(request));
        dispatcher.Queue(message);
        int32_t r = Kobrinth::NamedPipe::ClientThread(&dispatcher);
        result = (r == 0 && !dispatcher.Failed()) ? 0 : -1;
        anySent = anySent || dispatcher.Sent();
        if (result == 0)
            break;
        // The other name is tried only when no peer took the request.
        if (dispatcher.Sent())
            break;
    }
    if (result != 0)
        response.Clear();
    if (sent)
        *sent = anySent;
    return result;
}

}  // namespace PipeTransport

using Kobrinth::String::HasControlCharacters;

uint32_t SendAgentRequest(Request& request, Response& response) {
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || HasControlCharacters(name) || HasControlCharacters(value)) {
            // Not even its name is logged: the value may be the Agent's token.
            CRVN_LOG(s_log, crvn::log::kError) << "Agent request " << request.method << " " << request.path
                                               << " not sent: a header holds a control character";
            response.Clear();
            return 2;
        }
    }
    auto curl = [&](bool* sent) { return CurlTransport::Send(request, response, sent) == 0; };
    auto pipe = [&](bool* sent) { return PipeTransport::Send(request, response, sent) == 0; };
    bool sent = false;
    bool ok = false;
    switch (request.transport) {
        case CURL: ok = curl(&sent); break;
        case NAMEDPIPE: ok = pipe(&sent); break;
        case CURL_THEN_NAMEDPIPE:
            ok = curl(&sent);
            // The second transport only for a request the first never delivered.
            if (!ok && !sent)
                ok = pipe(&sent);
            break;
        case NAMEDPIPE_THEN_CURL:
            ok = pipe(&sent);
            if (!ok && !sent)
                ok = curl(&sent);
            break;
        default: return 0;
    }
    return ok ? 1 : 2;
}

}  // namespace Agent
