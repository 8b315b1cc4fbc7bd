// The Agent transports against the stand-in HTTP and pipe servers.

#include "agent/Transport.h"

#include <gtest/gtest.h>

#include "standins/httpserver/HttpServer.h"
#include "standins/pipeserver/PipeServer.h"
#include "testsupport/TestSupport.h"

using namespace Agent;
using kobstandin::AgentPipeReply;
using kobstandin::HttpServer;
using kobstandin::PipeServer;
using kobstandin::Respond;
using kobstandin::ScriptedReply;
using kobstandin::ScriptedResponse;

namespace {

// The request is ready for both transports at once, so a test chooses the way by setting
// `transport` alone. With port 7000 and base /x the pipe names are /x.7000.pipe and /x.pipe.
Request AgentGet(uint16_t port, const std::string& pipeBase) {
    Request r;
    r.method = "GET";
    r.path = "/agent";
    r.host = "127.0.0.1";
    r.port = port;
    r.headers["Authorization"] = "token-1";
    r.headers["pid"] = "4242";
    r.pipeNameWithPort = pipeBase + "." + std::to_string(port) + ".pipe";
    r.pipeNameWithoutPort = pipeBase + ".pipe";
    return r;
}

// The server is destroyed on return, and what is left is a port number that was just free and has
// no listener, so connecting to it is refused.
uint16_t DeadPort() {
    HttpServer gone;
    return gone.Port();
}

// Each call makes a new folder, so pipes from different tests or rows cannot meet under one name.
std::string PipeBase() {
    return kobtest::MakeTempDir("agentpipe") + "/agent";
}

// The form is method, path, header lines and body, each closed by a zero byte; the two zeros at
// the end are the close of the headers and that of an empty body. The zeros are added as single
// characters because a zero inside a literal would end the string there.
const std::string kExamplePipeRequest =
    std::string("GET") + '\0' + "/agent" + '\0' + "Authorization:token-1\npid:4242\n" + '\0' + '\0';

}  // namespace

TEST(PipeTransport, RequestBytesAreTheDocumentedForm) {
    Request r = AgentGet(7000, "/x");
    EXPECT_EQ(PipeTransport::BuildRequest(r), kExamplePipeRequest);
    r.method = "POST";
    r.body = "{\"a\":1}";
    // Without headers their part is empty but its closing zero remains, so two zeros stand between
    // the path and the body.
    r.headers.clear();
    EXPECT_EQ(PipeTransport::BuildRequest(r), std::string("POST") + '\0' + "/agent" + '\0' + '\0' + "{\"a\":1}" + '\0');
}

TEST(PipeTransport, NamesAlternateWithTheToggle) {
    Request r = AgentGet(7000, "/run/agent");
    // The choice is kept in the request itself. With false the current name is returned; with true
    // the toggle is flipped first, so two calls with true lead back to the name with the port.
    EXPECT_EQ(PipeTransport::PickPipeName(r, false), "/run/agent.7000.pipe");
    EXPECT_EQ(PipeTransport::PickPipeName(r, true), "/run/agent.pipe");
    EXPECT_EQ(PipeTransport::PickPipeName(r, true), "/run/agent.7000.pipe");
    // After Reset the request is back on plain HTTP and has lost its headers, so a reused request
    // has to be filled in again.
    r.Reset();
    EXPECT_FALSE(r.pipeToggle);
    EXPECT_EQ(r.transport, CURL);
    EXPECT_TRUE(r.headers.empty());
}

TEST(PipeTransport, ReplyForms) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        uint32_t status;
        std::string body;
    };
    // A single zero at the end of the body is dropped, and a body without one is taken as it is. A
    // reply too short to hold the status fails the request and leaves status 0 and an empty body.
    const Case cases[] = {
        {"status only", AgentPipeReply(204, ""), true, 204, ""},
        {"body with its terminating zero", AgentPipeReply(200, std::string("{}") + '\0'), true, 200, "{}"},
        {"body without a zero", AgentPipeReply(404, "{\"error\":2}"), true, 404, "{\"error\":2}"},
        {"shorter than the status", std::string("\x01\x02", 2), false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = PipeBase();
        Request r = AgentGet(7001, base);
        // The server listens at the name with the port, which is the one a new request tries
        // first.
        PipeServer server(r.pipeNameWithPort);
        server.Enqueue({c.reply});
        r.transport = NAMEDPIPE;
        Response resp;
        // SendAgentRequest returns 1 when an answer came back and 2 when the request failed. The
        // 404 row gives 1, since the status plays no part in this.
        EXPECT_EQ(SendAgentRequest(r, resp), c.ok ? 1u : 2u);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body.Text(), c.body);
        // One message is expected in the failing row too: the request did arrive, and a broken
        // reply must not cause it to be sent again.
        ASSERT_EQ(server.Messages().size(), 1u);
        EXPECT_EQ(server.Messages()[0], kExamplePipeRequest);
    }
}

TEST(PipeTransport, SecondNameIsTriedWhenTheFirstHasNoListener) {
    std::string base = PipeBase();
    Request r = AgentGet(7002, base);
    // Only the name without the port has a listener, so Send must get past a failed connection by
    // itself.
    PipeServer server(r.pipeNameWithoutPort);
    server.Enqueue({AgentPipeReply(200, "{}")});
    Response resp;
    EXPECT_EQ(PipeTransport::Send(r, resp), 0);
    EXPECT_EQ(resp.body.Text(), "{}");
    // The toggle stays on the name that worked, so a later pick without a flip gives that name
    // again.
    EXPECT_TRUE(r.pipeToggle);
}

// Another try is allowed only while no peer has taken the request. Afterwards the Agent may
// already have acted on it, and sending it again could do the work twice.
TEST(PipeTransport, ARequestThatReachedAPeerIsNotSentAgain) {
    std::string base = PipeBase();
    Request r = AgentGet(7003, base);
    PipeServer first(r.pipeNameWithPort);
    PipeServer second(r.pipeNameWithoutPort);
    ScriptedReply cut{AgentPipeReply(200, "{}")};
    // The first pipe takes the request and then breaks off its reply. The second pipe and the HTTP
    // server are both ready to answer, so any retry would show up in their counts.
    cut.closeAfterLength = true;
    first.Enqueue(cut);
    second.Enqueue({AgentPipeReply(200, "{}")});
    HttpServer http;
    r.port = http.Port();
    r.pipeNameWithPort = first.Path();
    r.transport = NAMEDPIPE_THEN_CURL;
    Response resp;
    EXPECT_EQ(SendAgentRequest(r, resp), 2u);
    EXPECT_EQ(first.Messages().size(), 1u);
    EXPECT_EQ(second.ConnectionCount(), 0u);
    EXPECT_EQ(http.RequestCount(), 0u);
    // What arrived before the break is thrown away, so a caller cannot take a partial answer for a
    // whole one.
    EXPECT_EQ(resp.body.Size(), 0u);
}

TEST(PipeTransport, SilentPeerEndsInATimeOut) {
    std::string base = PipeBase();
    Request r = AgentGet(7004, base);
    PipeServer server(r.pipeNameWithPort);
    ScriptedReply silent;
    silent.silent = true;
    server.Enqueue(silent);
    // The short limit keeps the test quick, as the peer accepts the request and then never
    // answers.
    r.timeoutMs = 100;
    Response resp;
    EXPECT_EQ(PipeTransport::Send(r, resp), -1);
}

TEST(SendAgentRequest, FallsBackFromPipeToHttp) {
    HttpServer http;
    http.Enqueue(Respond(200, "{\"via\":\"http\"}"));
    Request r = AgentGet(http.Port(), PipeBase());  // no pipe listens at either name
    // Falling back is right here because neither pipe name had a listener, so no peer can have
    // seen the request yet.
    r.transport = NAMEDPIPE_THEN_CURL;
    Response resp;
    EXPECT_EQ(SendAgentRequest(r, resp), 1u);
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.body.Text(), "{\"via\":\"http\"}");
    EXPECT_TRUE(r.pipeToggle);  // both names were tried first
    ASSERT_EQ(http.RequestCount(), 1u);
}

TEST(SendAgentRequest, FallsBackFromHttpToPipe) {
    std::string base = PipeBase();
    // The dead port also goes into the pipe name, so the pipe server below is opened at exactly
    // the name this request will try.
    Request r = AgentGet(DeadPort(), base);
    PipeServer server(r.pipeNameWithPort);
    server.Enqueue({AgentPipeReply(201, "{}")});
    r.transport = CURL_THEN_NAMEDPIPE;
    Response resp;
    EXPECT_EQ(SendAgentRequest(r, resp), 1u);
    EXPECT_EQ(resp.status, 201u);
    EXPECT_EQ(resp.body.Text(), "{}");
}

TEST(SendAgentRequest, UnknownTransportAndFailures) {
    Request r = AgentGet(DeadPort(), PipeBase());
    Response resp;
    // The value lies outside the four known modes. It gives 0, meaning nothing was tried, which is
    // different from the 2 of a failed attempt.
    r.transport = static_cast<TransportMode>(4);
    EXPECT_EQ(SendAgentRequest(r, resp), 0u);
    // Neither the port nor the pipes have a listener, so the modes with a fallback use up both
    // ways and still end in 2.
    for (TransportMode m : {CURL, NAMEDPIPE, CURL_THEN_NAMEDPIPE, NAMEDPIPE_THEN_CURL}) {
        r.transport = m;
        EXPECT_EQ(SendAgentRequest(r, resp), 2u) << m;
    }
}

TEST(CurlTransport, RequestShape) {
    HttpServer http;
    http.Enqueue(Respond(200, "{}"));
    http.Enqueue(Respond(200, "{}"));
    Request post = AgentGet(http.Port(), "/none");
    post.method = "POST";
    post.path = "/games/corvane";
    post.body = "{\"locale\":\"enUS\"}";
    Response resp;
    EXPECT_EQ(CurlTransport::Send(post, resp), 0);
    // A POST without a body is a case of its own: it must arrive with an empty body and without a
    // Content-Type header.
    Request empty = AgentGet(http.Port(), "/none");
    empty.method = "POST";
    EXPECT_EQ(CurlTransport::Send(empty, resp), 0);
    auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/games/corvane");
    EXPECT_EQ(reqs[0].body, "{\"locale\":\"enUS\"}");
    // The type is text/plain although the body is JSON; the transport does not look at what it
    // carries.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(reqs[0].Header("User-Agent"), "pyrrant-agent/1.0");
    EXPECT_EQ(reqs[0].Header("Authorization"), "token-1");
    EXPECT_EQ(reqs[0].Header("pid"), "4242");
    EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
    EXPECT_EQ(reqs[1].body, "");
}

TEST(CurlTransport, EveryStatusCountsAsSent) {
    HttpServer http;
    http.Enqueue(Respond(404, "{\"error\":2}"));
    Request r = AgentGet(http.Port(), "/none");
    Response resp;
    // The return value tells only whether an answer came. Callers have to look at resp.status to
    // see that it was a 404.
    EXPECT_EQ(SendAgentRequest(r, resp), 1u);
    EXPECT_EQ(resp.status, 404u);
    EXPECT_EQ(resp.body.Text(), "{\"error\":2}");
}

TEST(CurlTransport, RedirectsAreNotFollowed) {
    HttpServer http;
    http.Enqueue(Respond(302, "", {{"Location", "/elsewhere"}}));
    Request r = AgentGet(http.Port(), "/none");
    Response resp;
    EXPECT_EQ(SendAgentRequest(r, resp), 1u);
    EXPECT_EQ(resp.status, 302u);
    // One request shows that the Location header was ignored; the caller gets the 302 itself.
    EXPECT_EQ(http.RequestCount(), 1u);
}

TEST(CurlTransport, OnlyPlainHttp) {
    HttpServer http;
    // One URL uses the server's real port with the wrong scheme, and the other would read a local
    // file. Both must fail and leave the body empty.
    for (std::string url :
         {"https://127.0.0.1:" + std::to_string(http.Port()) + "/agent", std::string("file:///etc/hostname")}) {
        Request r;
        r.method = "GET";
        r.path = url;  // no host: the path is the whole URL
        Response resp;
        EXPECT_NE(CurlTransport::Send(r, resp), 0) << url;
        EXPECT_EQ(resp.body.Size(), 0u);
    }
    EXPECT_EQ(http.RequestCount(), 0u);
}

TEST(CurlTransport, SentRequestIsNotRetriedAndLeavesNoPartialBody) {
    HttpServer http;
    ScriptedResponse cut = Respond(200, std::string(1000, 'x'));
    // The reply promises 1000 bytes and breaks off after 10. Those 10 must not stay in the body.
    cut.dropAfterBodyBytes = 10;
    http.Enqueue(cut);
    ScriptedResponse drop;
    drop.dropBeforeResponse = true;
    http.Enqueue(drop);
    Request r = AgentGet(http.Port(), "/none");
    Response resp;
    bool sent = false;
    EXPECT_NE(CurlTransport::Send(r, resp, &sent), 0);
    EXPECT_TRUE(sent);
    EXPECT_EQ(resp.body.Size(), 0u);
    EXPECT_EQ(http.RequestCount(), 1u);
    // This time the server takes the request and closes without any reply. The count of 2 below
    // means one request for each Send, with no silent retry.
    EXPECT_NE(CurlTransport::Send(r, resp, &sent), 0);
    EXPECT_EQ(http.RequestCount(), 2u);
}

TEST(CurlTransport, NothingListeningIsNeverSent) {
    Request r = AgentGet(DeadPort(), "/none");
    Response resp;
    // It starts as true, so the false below proves that Send writes the flag when the connection
    // fails as well.
    bool sent = true;
    EXPECT_EQ(CurlTransport::Send(r, resp, &sent), 7);  // could not connect
    EXPECT_FALSE(sent);
}

TEST(CurlTransport, SilentPeerEndsInATimeOut) {
    HttpServer http;
    ScriptedResponse silent;
    silent.silent = true;
    http.Enqueue(silent);
    Request r = AgentGet(http.Port(), "/none");
    r.timeoutMs = 150;
    Response resp;
    EXPECT_EQ(CurlTransport::Send(r, resp), 28);  // time-out
    // The request did reach the server once, so the time-out came from waiting for the reply and
    // did not lead to another try.
    EXPECT_EQ(http.RequestCount(), 1u);
}

TEST(CurlTransport, MakeUrl) {
    Request r = AgentGet(8080, "/none");
    EXPECT_EQ(CurlTransport::MakeUrl(r), "http://127.0.0.1:8080/agent");
    r.path = "/changed";  // the URL is kept for the request's life
    EXPECT_EQ(CurlTransport::MakeUrl(r), "http://127.0.0.1:8080/agent");
    r.path = std::string(2000, 'p');
    // Clearing the stored URL is what makes MakeUrl build it anew. The path of 2000 characters
    // must come through without being cut.
    r.url.clear();
    EXPECT_EQ(CurlTransport::MakeUrl(r), "http://127.0.0.1:8080" + r.path);
    // With no host set, the path is taken as the complete URL and nothing is put in front of it.
    Request whole;
    whole.path = "http://127.0.0.1:1/x";
    EXPECT_EQ(CurlTransport::MakeUrl(whole), "http://127.0.0.1:1/x");
}

TEST(Transport, TimeOuts) {
    Request r;
    r.method = "GET";
    r.path = "/agent";
    EXPECT_EQ(RequestTimeoutMs(r), kDefaultRequestTimeoutMs);
    r.method = "DELETE";
    EXPECT_EQ(RequestTimeoutMs(r), kShutdownRequestTimeoutMs);
    // A limit set on the request itself goes before the one chosen by method, even for DELETE,
    // which otherwise gets the shutdown limit.
    r.timeoutMs = 5;
    EXPECT_EQ(RequestTimeoutMs(r), 5u);
}

TEST(ResponseBuffer, GrowsGeometricallyAndFrees) {
    ResponseBuffer b;
    std::string piece(100, 'a');
    // 1000 pieces of 100 bytes make 100000 bytes. A buffer that grew by a fixed small step would
    // reallocate hundreds of times, while one that grows by a factor stays under 20.
    size_t reallocations = 0;
    size_t capacity = b.Capacity();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(b.Append(piece.data(), piece.size()));
        if (b.Capacity() != capacity) {
            ++reallocations;
            capacity = b.Capacity();
        }
    }
    EXPECT_EQ(b.Size(), 100000u);
    EXPECT_LT(reallocations, 20u);
    EXPECT_EQ(b.Text(), std::string(100000, 'a'));
    // libcurl passes a size and a count, here 1 and 2, and expects the number of bytes taken in
    // return. Any other number makes it abort the transfer.
    EXPECT_EQ(CurlTransport::WriteCallback("xy", 1, 2, &b), 2u);
    EXPECT_EQ(b.Size(), 100002u);
    // Resizing to zero gives the memory back and does not just reset the length, as the zero
    // capacity shows.
    ASSERT_TRUE(b.Resize(0));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
}

// An answer longer than the cap fails the request (the body is dropped);
// one just under it is taken.
TEST(CurlTransport, RepliesAreCappedAt16MiB) {
    HttpServer http;
    // The two bodies differ by a single byte: kMaxReplyBytes + 1 fails, and exactly kMaxReplyBytes
    // is still taken.
    http.Enqueue(Respond(200, std::string(Agent::kMaxReplyBytes + 1, 'x')));
    http.Enqueue(Respond(200, std::string(Agent::kMaxReplyBytes, 'y')));
    Request r = AgentGet(http.Port(), "/none");
    Response resp;
    EXPECT_EQ(SendAgentRequest(r, resp), 2u);
    EXPECT_EQ(resp.body.Size(), 0u);
    Request again = AgentGet(http.Port(), "/none");
    // The same Response is used again on purpose, to show that a failed request leaves it fit for
    // the next one.
    EXPECT_EQ(SendAgentRequest(again, resp), 1u);
    EXPECT_EQ(resp.body.Size(), Agent::kMaxReplyBytes);
}

// A header value (the token, the session, the locale) with a control
// character would add lines of its own to the request: it is refused
// unsent, on both transports.
TEST(SendAgentRequest, HeaderValuesWithControlCharactersAreRefused) {
    HttpServer http;
    // CR and LF are not the only characters refused: a tab, the byte 1 and DEL are control
    // characters as well.
    for (const char* value : {"tok\r\nX-Evil: 1", "tok\nen", "a\tb", "nul\x01", "del\x7f"}) {
        for (const TransportMode mode : {CURL, NAMEDPIPE}) {
            Request r = AgentGet(http.Port(), "/none");
            r.transport = mode;
            r.headers["Authorization"] = value;
            Response resp;
            EXPECT_EQ(SendAgentRequest(r, resp), 2u) << value;
        }
    }
    // The server has the right port and would have recorded any request, so an empty list shows
    // that the values were refused before sending over HTTP.
    EXPECT_TRUE(http.Requests().empty());
}
