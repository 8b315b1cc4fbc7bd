#pragma once
// Carrying one request to the local Agent and its answer back, over HTTP to
// the loopback address or over the Agent's named pipe.
//
// Every call here runs synchronously on the calling thread (the Agent
// client's policy thread) and blocks until the answer is in, a time-out has
// passed or the attempts are used up.  Results come back as return values;
// nothing throws or logs.
//
// Rules a caller may rely on:
// - Any complete answer counts as sent, whatever its status.
// - A request that may have reached the Agent is never sent again by this
//   layer: only attempts that failed before the request went out are
//   retried (on the same or the other transport).
// - Each transfer is bounded: connect and total time-outs for HTTP, a read
//   time-out for the pipe (Request::timeoutMs, else the default; the
//   Agent's shutdown request gets a short one).
// - HTTP goes to http: URLs only and follows no redirects.
// - A failed transport leaves no partial body in the response.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Agent {

// Stable values.
enum TransportMode : uint32_t {
    CURL = 0,
    NAMEDPIPE = 1,
    CURL_THEN_NAMEDPIPE = 2,
    NAMEDPIPE_THEN_CURL = 3,
};

// Time-outs of one request (milliseconds).
inline constexpr uint32_t kConnectTimeoutMs = 2000;
inline constexpr uint32_t kDefaultRequestTimeoutMs = 30000;
inline constexpr uint32_t kShutdownRequestTimeoutMs = 3000;

// The longest answer taken from the Agent; a longer one fails the request.
inline constexpr uint32_t kMaxReplyBytes = 16u << 20;

struct Request {
    std::string method;  // "GET", "POST", "DELETE"
    std::string path;    // begins with "/"; a whole URL when `host` is empty
    std::string host;    // "127.0.0.1" once filled; empty: `path` holds a whole URL
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sent in key order
    std::string body;                            // JSON text; empty: none
    std::string pipeNameWithPort;                // the pipe base, ".<port>", ".pipe"
    std::string pipeNameWithoutPort;             // the pipe base, ".pipe"
    TransportMode transport = CURL;
    std::string url;          // the HTTP URL, built on first use
    bool pipeToggle = false;  // which pipe name is tried first
    // Bound of the whole exchange; 0 takes the default (short for the
    // Agent's shutdown request, "DELETE" of "/agent").
    uint32_t timeoutMs = 0;

    void Reset() { *this = Request(); }
};

// The answer's body: owned bytes whose capacity grows geometrically, so a
// body arriving in many pieces is copied a bounded number of times.
class ResponseBuffer {
public:
    // New total size; old bytes are kept, new ones are zero.  0 frees the
    // buffer.  False (and nothing changed) when the size cannot be had.
    bool Resize(uint32_t size);
    // Appends bytes; false (nothing changed) when the total would pass
    // kMaxReplyBytes or memory runs out.
    bool Append(const void* data, size_t size);
    const uint8_t* Data() const { return bytes_.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
    size_t Capacity() const { return bytes_.capacity(); }
    std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    std::vector<uint8_t> bytes_;
};

struct Response {
    uint32_t status = 0;  // the HTTP status of the answer
    ResponseBuffer body;
    void Clear() {
        status = 0;
        body.Resize(0);
    }
};

// 1 sent (a complete answer of any status is in `response`), 2 failed, 0 for
// a `transport` value above 3.  A request whose header names or values hold
// control characters (a line break would start another header) is refused
// unsent (2), and so is an answer longer than kMaxReplyBytes.
uint32_t SendAgentRequest(Request& request, Response& response);

// The time-out a request gets (see Request::timeoutMs).
uint32_t RequestTimeoutMs(const Request& request);

namespace CurlTransport {
// The libcurl result code of the last attempt (0 success); 2 when no curl
// handle can be made.  `sent` (when given) tells whether the request may
// have reached the peer.
int32_t Send(Request& request, Response& response, bool* sent = nullptr);
// "http://<host>:<port><path>" (whole, never cut), kept in
// request.url; without a host, the path itself.
std::string MakeUrl(Request& request);
// Appends size * count bytes to `body`; answers the bytes taken, 0 (which
// aborts the transfer) when the body cannot grow.
size_t WriteCallback(const void* data, size_t size, size_t count, ResponseBuffer* body);
}  // namespace CurlTransport

namespace PipeTransport {
// 0 success, -1 failure.  `sent` as for CurlTransport::Send.
int32_t Send(Request& request, Response& response, bool* sent = nullptr);
// With `retry` the toggle flips first; the name without the port when the
// toggle is set, else the one with it.
std::string PickPipeName(Request& request, bool retry);
// The bytes of the pipe request: method, 0, path, 0, "name:value\n" per
// header, 0, the body, 0.
std::string BuildRequest(const Request& request);
}  // namespace PipeTransport

}  // namespace Agent
