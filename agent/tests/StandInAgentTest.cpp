// The stand-in Agent itself, as later suites rely on it: every scripted
// fault over both transports, the token rule, request bodies as our JSON
// writer writes them, raw UTF-8 replies and the request log.

#include <gtest/gtest.h>

#include <string>

#include "agent/AgentServer.h"
#include "agent/JsonTryGet.h"
#include "agent/RequestBodies.h"
#include "agent/Scoped.h"
#include "agent/tests/AgentTestSupport.h"

namespace {

// The outcome of one request in plain values. sent is the result of SendAgentRequest: 1 when a
// reply arrived, 2 when none did; status and body mean something only with 1.
struct Exchange {
    uint32_t sent = 0;
    uint32_t status = 0;
    std::string body;
};

// Start must run before Send, since it creates the server that Send fills its requests from. Tests
// call it themselves because each needs its own script and transport.
class StandInAgentTest : public ::testing::Test {
protected:
    void Start(kobstandin::AgentScript script, Agent::TransportMode mode) {
        agenttest::UseGrantingAuthorizer();
        layout_ = agenttest::MakeLayout("standin");
        // The stand-in's own end is a safety net only (TearDown ends it): a
        // lifetime shorter than a slow run of a test ends the Agent under
        // the test's feet, and the next request gets no answer.
        script.lifetimeMs = 120000;
        agenttest::InstallStandIn(layout_.bundle, script);
        server_ = new Agent::AgentServer(layout_.base, "enUS", "default", mode, "", agenttest::FastSettings());
        server_->Refresh();
    }
    void TearDown() override {
        // Nothing to end when a test never called Start, or when it has already called TearDown
        // itself and cleared server_.
        if (server_) {
            server_->Shutdown();
            agenttest::EndAfterGrace(layout_.bundle, std::chrono::milliseconds(30000));
        }
    }
    // A request that is answered gets a generous deadline (a busy machine
    // may take seconds to schedule the stand-in); only a request that the
    // stand-in is scripted never to answer waits the short time-out, which
    // is then the event the test means.
    static constexpr uint32_t kAnsweredWithinMs = 30000;
    static constexpr uint32_t kNeverAnsweredMs = 400;
    Exchange Send(const std::string& method, const std::string& path, const std::string& body = "",
                  bool withToken = true, uint32_t timeoutMs = kAnsweredWithinMs) {
        Agent::Request request;
        // FillRequest comes first so that the values set afterwards win, the time-out among them,
        // and so that the token is there to be erased.
        server_->FillRequest(request);
        if (!withToken)
            request.headers.erase("Authorization");
        request.method = method;
        request.path = path;
        request.body = body;
        request.timeoutMs = timeoutMs;
        Agent::Response response;
        Exchange e;
        e.sent = Agent::SendAgentRequest(request, response);
        e.status = response.status;
        e.body = response.body.Text();
        return e;
    }

    agenttest::Layout layout_;
    Agent::Scoped<Agent::AgentServer> server_;
};

TEST_F(StandInAgentTest, ScriptedFaultsOverBothTransports) {
    struct Case {
        const char* kind;
        uint32_t sent;
        uint32_t status;
        const char* body;
    };
    const Case cases[] = {
        {"401", 1, 401, ""}, {"404", 1, 404, ""},   {"405", 1, 405, ""},
        {"500", 1, 500, ""}, {"empty", 1, 200, ""}, {"not_json", 1, 200, "<html>not json</html>"},
        {"stall", 2, 0, ""}, {"drop", 2, 0, ""},
    };
    for (Agent::TransportMode mode : {Agent::CURL, Agent::NAMEDPIPE}) {
        kobstandin::AgentScript script;
        // Every kind has a path of its own and may be used once, without delay, so the order of
        // the cases cannot make one request consume another's fault.
        for (const Case& c : cases)
            script.faults.push_back({"GET", std::string("/fault/") + c.kind, "", c.kind, 1, 0});
        Start(script, mode);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (mode == Agent::CURL ? " over HTTP" : " over the pipe"));
            // Only the stall gets the short time-out, because it ends by running out of time; the
            // other cases keep the generous deadline.
            const bool stalls = std::string(c.kind) == "stall";
            const Exchange e =
                Send("GET", std::string("/fault/") + c.kind, "", true, stalls ? kNeverAnsweredMs : kAnsweredWithinMs);
            EXPECT_EQ(e.sent, c.sent);
            // Without a reply there is no status or body to compare, so stall and drop are judged
            // by sent alone.
            if (c.sent == 1) {
                EXPECT_EQ(e.status, c.status);
                EXPECT_EQ(e.body, c.body);
            }
            // Each fault is used once: the next request is answered normally.
            EXPECT_EQ(Send("GET", std::string("/fault/") + c.kind).status, 404u);
        }
        TearDown();
        server_ = nullptr;
    }
}

TEST_F(StandInAgentTest, EveryRequestButTheStatusNeedsTheToken) {
    Start(kobstandin::AgentScript(), Agent::CURL);
    EXPECT_EQ(Send("GET", "/game", "", false).status, 401u);
    EXPECT_EQ(Send("GET", "/agent", "", false).status, 200u);
    Agent::Request request;
    server_->FillRequest(request);
    // Send can only leave the token out, so a wrong one needs a request built by hand.
    request.headers["Authorization"] = "0000";
    request.method = "GET";
    request.path = "/game";
    Agent::Response response;
    Agent::SendAgentRequest(request, response);
    EXPECT_EQ(response.status, 401u);
    // With the valid token the request gets past the 401 and is answered 404, as the script has no
    // route for /game.
    EXPECT_EQ(Send("GET", "/game").status, 404u);
    std::vector<std::string> auth;
    for (const auto& e : agenttest::ReadAgentLog(layout_.bundle))
        if (e.path == "/game")
            auth.push_back(e.auth);
    // The log keeps the order of the requests and tells a missing token from a wrong one, although
    // both were answered 401. The /agent requests are filtered out above.
    EXPECT_EQ(auth, (std::vector<std::string>{"missing", "wrong", "valid"}));
}

TEST_F(StandInAgentTest, BodiesAsOurWriterWritesThemAndRawUtf8Replies) {
    kobstandin::AgentScript script;
    // The install_dir ends in a two-byte and a three-byte UTF-8 character, so both lengths are
    // tested unescaped over the pipe.
    const std::string reply = "{\n\t\"install_dir\" : \"/Apps/Corvane \xc3\xa9\xe2\x9c\x93\"\n}";
    script.routes.push_back({"POST", "/install/corvane", 201, reply});
    Start(script, Agent::NAMEDPIPE);

    Agent::LocalRequestInfo info;
    info.game_dir = "/Apps/Corvane \"\xc3\xa9\"\t";
    info.primary_language = "enUS";
    info.eula = true;
    std::string body;
    Agent::WriteLocalRequestInfo(body, info);
    const Exchange e = Send("POST", "/install/corvane", body);
    EXPECT_EQ(e.status, 201u);
    EXPECT_EQ(e.body, reply);  // bytes as they are, no \u escapes
    json::Object parsed;
    Agent::Response response;
    // Send returns only text, so the bytes are put back into a Response, the form ParseReply
    // takes.
    response.body.Append(e.body.data(), e.body.size());
    ASSERT_TRUE(Agent::AgentServer::ParseReply(response, parsed));
    std::string dir;
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(parsed, "install_dir", dir));
    EXPECT_EQ(dir, "/Apps/Corvane \xc3\xa9\xe2\x9c\x93");

    // The path has a route that would answer 201, yet the cut-off body gives 400: the body is
    // checked before the route is used.
    EXPECT_EQ(Send("POST", "/install/corvane", "{\"unclosed\" : ").status, 400u);
    const auto entries = agenttest::ReadAgentLog(layout_.bundle);
    size_t posts = 0;
    for (const auto& entry : entries) {
        // The counter moves only for POST entries, as the method is tested first; other requests
        // in the log are passed over. Just the first POST is compared in detail, and the total of
        // two shows that the refused one is logged as well.
        if (entry.method == "POST" && posts++ == 0) {
            EXPECT_EQ(entry.body, body);
            EXPECT_EQ(entry.transport, "pipe");
            EXPECT_EQ(entry.status, 201);
        }
    }
    EXPECT_EQ(posts, 2u);
}

TEST(StandInScriptTest, ScriptAndLogLinesRoundTrip) {
    kobstandin::AgentScript script;
    script.startDelayMs = 5;
    script.token = "t";
    script.reportToken = false;
    script.hasStatusBody = true;
    script.statusBody = "{\"pid\" : 1}";
    // The -1 checks that a negative count survives the trip through JSON, and 7 is the delay in
    // milliseconds.
    script.faults.push_back({"GET", "/a", "pipe", "drop", -1, 7});
    script.routes.push_back({"DELETE", "/b", 204, ""});
    kobstandin::AgentScript back;
    ASSERT_TRUE(kobstandin::AgentScript::FromJson(script.ToJson(), back));
    EXPECT_EQ(back.startDelayMs, 5u);
    EXPECT_EQ(back.token, "t");
    EXPECT_FALSE(back.reportToken);
    EXPECT_EQ(back.statusBody, script.statusBody);
    ASSERT_EQ(back.faults.size(), 1u);
    EXPECT_EQ(back.faults[0].times, -1);
    EXPECT_EQ(back.faults[0].delayMs, 7u);
    EXPECT_EQ(back.routes[0].status, 204);
    // Valid JSON is not enough: a script must be an object, so an array is refused.
    EXPECT_FALSE(kobstandin::AgentScript::FromJson("[1]", back));

    // The body holds line breaks, a tab, quotes and a backslash. The log has one entry per line,
    // so the formatted text may contain no raw line break, yet parsing must give back the same
    // bytes.
    const kobstandin::AgentLogEntry entry{"pipe", "POST", "/x", "valid", 200, "{\n\t\"a\" : \"b\\c\"\n}"};
    kobstandin::AgentLogEntry parsed;
    ASSERT_TRUE(kobstandin::ParseLogLine(kobstandin::FormatLogLine(entry), parsed));
    EXPECT_EQ(parsed.body, entry.body);
    EXPECT_EQ(parsed.status, 200);
    EXPECT_EQ(kobstandin::FormatLogLine(entry).find('\n'), std::string::npos);
}

}  // namespace
