// HTTP requests through DownloadURL against the scriptable test server:
// the request shape, the result of every kind of answer, both forms, and
// the asynchronous form's cancelling and single OnFinished.

#include "core/URL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/Event.h"
#include "standins/httpserver/HttpServer.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth::URL;
using kobstandin::HttpServer;
using kobstandin::Respond;
using kobstandin::ScriptedResponse;

namespace {

// The members up to cancelAfterPiece are the answers a test sets before the request; those after
// the mutex record what the callbacks brought. A test reads the records once the request has
// ended, which Perform or Await makes sure of.
class TestReceiver : public DownloadCallback {
public:
    explicit TestReceiver(bool synchronous) : sync(synchronous) {}

    // Chooses the form of the request through IsSynchronous. Only the asynchronous form needs an
    // Await afterwards.
    bool sync;
    uint32_t timeoutMs = 3000;
    const char* body = nullptr;
    const char* method = nullptr;  // null: the default choice
    const char* contentType = nullptr;
    const char* ifModifiedSince = nullptr;
    const char* authorization = nullptr;
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    bool wantsBody = true;
    ByteRange range;
    HeaderMap extra;
    // While this is false GetHeaders returns null, even if extra has entries.
    bool useExtra = false;
    bool acceptData = true;
    // Makes IsCanceled turn true only once a piece has come in, so the cancel hits a transfer that
    // is already running.
    bool cancelAfterPiece = false;

    std::mutex mutex;
    std::vector<std::string> calls;
    std::string data;
    int32_t status = 0;
    // Starts at a value no real length can have, so a missing OnContentLength is not taken for a
    // reported length.
    int64_t contentLength = -2;
    std::string lastModified;
    // A count rather than a flag, so that a second OnFinished shows up.
    int finishedCount = 0;
    // Starts at -1 because 0 means success: a request that never finished must not look like a
    // good one.
    int result = -1;
    int pieces = 0;
    Kobrinth::Lock::Event done;

    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // False means the time ran out. The default of 5000 ms is longer than the request's own 3000
    // ms, so a request that times out still gets to report it. A successful wait uses up the
    // signal, which lets AsyncCancelAndRefusal wait again for a second one.
    bool Await(uint32_t ms = 5000) { return Kobrinth::Lock::EventWaitTimeout(ms, &done) != nullptr; }
    bool Called(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsBody() override { return wantsBody; }
    void OnLastModified(const char* value) override { lastModified = value; }
    void OnContentLength(int64_t length) override { contentLength = length; }
    void OnResponse() override { Record("response"); }
    void OnStatus(int32_t s) override {
        status = s;
        Record("status:" + std::to_string(s));
    }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    ByteRange GetRange() override { return range; }
    const char* GetAuthorization() override { return authorization; }
    const HeaderMap* GetHeaders() override { return useExtra ? &extra : nullptr; }
    bool IsCanceled() override { return cancelAfterPiece && pieces > 0; }
    bool IsSynchronous() override { return sync; }
    // Only leaves a mark in the call list; the synchronous tests expect it as the last entry,
    // after "finished".
    void WaitForCompletion() override { Record("wait"); }
    const char* GetBody() override { return body; }
    const char* GetContentType() override { return contentType; }
    // Without a set method the base class decides; RequestShape expects it to pick POST when there
    // is a body and GET when there is none.
    const char* GetMethod() override { return method ? method : DownloadCallback::GetMethod(); }
    void GetCookie(const char** name, const char** value) override {
        *name = cookieName;
        *value = cookieValue;
    }
    // Counts and stores the piece before giving the answer, so a refused piece is in pieces and
    // data too. Returning false ends the request as aborted.
    bool OnData(const uint8_t* bytes, int32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++pieces;
        data.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return acceptData;
    }
    void OnFinished(DownloadResult r) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back("finished:" + std::to_string(r));
            ++finishedCount;
            result = r;
        }
        // Set last, when the records above are complete and the lock is free, because the woken
        // test reads them straight away.
        Kobrinth::Lock::EventSet(&done);
    }
};

// Runs a request in either form and waits for its end.
bool Perform(const std::string& url, TestReceiver& r) {
    // The return value differs by form: the synchronous one tells whether the download succeeded,
    // the asynchronous one only whether it was started.
    bool ok = DownloadURL(url.c_str(), &r);
    // A request that was not started never calls OnFinished, so waiting for it would just run into
    // the timeout.
    if (ok && !r.sync) {
        EXPECT_TRUE(r.Await());
    }
    return ok;
}

// Gives a port that was in use a moment ago: the number is read before the server is destroyed on
// return, and the caller counts on nobody listening there afterwards.
uint16_t DeadPort() {
    HttpServer gone;
    return gone.Port();
}

}  // namespace

// A null body, method or contentType leaves that choice to the receiver's defaults.
struct ShapeCase {
    const char* name;
    const char* body;
    const char* method;
    const char* contentType;
    const char* expectMethod;
    const char* expectBody;
    const char* expectContentType;  // null: no such header
};

TEST(DownloadURL, RequestShape) {
    // A body that is sent arrives with a line end added, so "x=1" becomes "x=1\r\n", and it is
    // labelled text/html unless the receiver names a type. With GET both the body and its
    // Content-type are dropped.
    const ShapeCase cases[] = {
        {"body with the default method", "x=1", nullptr, nullptr, "POST", "x=1\r\n", "text/html"},
        {"body with GET is not sent", "x=1", "GET", nullptr, "GET", "", nullptr},
        {"PUT with its own type", "{}", "PUT", "application/json", "PUT", "{}\r\n", "application/json"},
        {"no body", nullptr, nullptr, nullptr, "GET", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so that Requests() holds the request of this row alone.
        HttpServer server;
        server.Enqueue(Respond(200, "ok"));
        TestReceiver r(true);
        r.body = c.body;
        r.method = c.method;
        r.contentType = c.contentType;
        EXPECT_TRUE(Perform(server.Url("/shape"), r));
        auto reqs = server.Requests();
        // ASSERT instead of EXPECT: with no request recorded, reqs[0] below would read past the
        // end.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, c.expectMethod);
        EXPECT_EQ(reqs[0].target, "/shape");
        EXPECT_EQ(reqs[0].body, c.expectBody);
        EXPECT_EQ(reqs[0].HasHeader("Content-type"), c.expectContentType != nullptr);
        if (c.expectContentType) {
            EXPECT_EQ(reqs[0].Header("Content-type"), c.expectContentType);
        }
        EXPECT_EQ(reqs[0].Header("User-Agent"), "Kobrinth Web Client");
    }
}

TEST(DownloadURL, OptionalHeaders) {
    HttpServer server;
    // One answer is queued for each of the two requests made below.
    server.Enqueue(Respond(200));
    server.Enqueue(Respond(200));
    TestReceiver r(true);
    r.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT";
    r.authorization = "token-1";
    r.cookieName = "session";
    r.cookieValue = "abc";
    EXPECT_TRUE(Perform(server.Url("/"), r));
    // An empty authorization and a cookie name without a value must produce no header at all,
    // rather than an empty one.
    TestReceiver empty(true);
    empty.authorization = "";
    empty.cookieName = "only-a-name";
    EXPECT_TRUE(Perform(server.Url("/"), empty));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("If-Modified-Since"), "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_EQ(reqs[0].Header("Authorization"), "token-1");
    EXPECT_EQ(reqs[0].Header("Cookie"), "session=abc");
    EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
    EXPECT_FALSE(reqs[1].HasHeader("Cookie"));
    EXPECT_FALSE(reqs[1].HasHeader("If-Modified-Since"));
}

// Both ends of a range are included, so {0, 0} asks for one byte, and {-1, -1} stands for the
// whole resource.
struct RangeCase {
    const char* name;
    ByteRange range;
    bool extraRange;
    const char* expect;  // null: no "Range" header
};

TEST(DownloadURL, RangeHeader) {
    const RangeCase cases[] = {
        {"whole resource", {-1, -1}, false, nullptr},
        {"closed range", {100, 199}, false, "bytes=100-199"},
        {"single byte", {0, 0}, false, "bytes=0-0"},
        {"extra header replaces the built one", {100, 199}, true, "bytes=5-6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.Enqueue(Respond(206, "x"));
        TestReceiver r(true);
        r.range = c.range;
        if (c.extraRange) {
            r.useExtra = true;
            r.extra["Range"] = "bytes=5-6";
        }
        EXPECT_TRUE(Perform(server.Url("/"), r));
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Counting shows that the receiver's own Range header takes the place of the built one;
        // finding the header alone would not reveal that both were sent.
        EXPECT_EQ(reqs[0].HeaderCount("Range"), c.expect ? 1u : 0u);
        if (c.expect) {
            EXPECT_EQ(reqs[0].Header("Range"), c.expect);
        }
    }
}

// These requests are turned down before they start. A false return is then the only notice the
// caller gets, so it must not wait for OnFinished.
TEST(DownloadURL, InvertedRangeAndBadUrlFailWithoutOnFinished) {
    HttpServer server;
    for (bool sync : {true, false}) {
        TestReceiver inverted(sync);
        inverted.range = {200, 100};
        EXPECT_FALSE(DownloadURL(server.Url("/").c_str(), &inverted));
        EXPECT_EQ(inverted.finishedCount, 0);
        TestReceiver bad(sync);
        EXPECT_FALSE(DownloadURL("no scheme here", &bad));
        EXPECT_FALSE(DownloadURL(nullptr, &bad));
        EXPECT_EQ(bad.finishedCount, 0);
        // Not even "wait" is recorded, although the loop also runs the synchronous form.
        EXPECT_TRUE(bad.calls.empty());
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

struct ResultCase {
    int status;
    int expect;
    bool response;  // OnResponse called
};

// Codes without a result of their own, such as 300, 405 and 500, all end as DOWNLOAD_FAILED.
// OnResponse comes only with the successful ones, while OnStatus comes for every row.
TEST(DownloadURL, StatusToResultTable) {
    const ResultCase cases[] = {
        {200, DOWNLOAD_SUCCESS, true},      {204, DOWNLOAD_SUCCESS, true},    {304, DOWNLOAD_NOT_MODIFIED, false},
        {400, DOWNLOAD_BAD_REQUEST, false}, {403, DOWNLOAD_FORBIDDEN, false}, {404, DOWNLOAD_NOT_FOUND, false},
        {300, DOWNLOAD_FAILED, false},      {301, DOWNLOAD_FAILED, false},    {405, DOWNLOAD_FAILED, false},
        {500, DOWNLOAD_FAILED, false},
    };
    for (bool sync : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sync ? "sync " : "async ") + std::to_string(c.status));
            HttpServer server;
            // No Location: a 3xx reaches the receiver as it is.
            server.Enqueue(Respond(c.status, c.status == 304 || c.status == 204 ? "" : "body"));
            TestReceiver r(sync);
            // The asynchronous form returns true even for a 500, since the request did start; its
            // outcome is in r.result.
            EXPECT_EQ(Perform(server.Url("/"), r), sync ? c.expect == 0 : true);
            EXPECT_EQ(r.finishedCount, 1);
            EXPECT_EQ(r.result, c.expect);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Called("response"), c.response);
            ASSERT_FALSE(r.calls.empty());
            EXPECT_EQ(r.calls.front(), "status:" + std::to_string(c.status));
            if (sync) {
                EXPECT_EQ(r.calls.back(), "wait");
            }
            // A 204 is a success as well but carries no body, so the data is compared for 200
            // only.
            if (c.expect == 0 && c.status == 200) {
                EXPECT_EQ(r.data, "body");
            }
        }
    }
}

TEST(DownloadURL, NothingListening) {
    std::string url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/";
    TestReceiver sync(true);
    EXPECT_FALSE(Perform(url, sync));
    // No status entry comes first, because no answer ever arrived; the completion callback still
    // follows the finish.
    EXPECT_EQ((std::vector<std::string>{"finished:8", "wait"}), sync.calls);
    // Asynchronously a refused connection is a plain failure.
    TestReceiver async(false);
    EXPECT_TRUE(Perform(url, async));
    EXPECT_EQ((std::vector<std::string>{"finished:1"}), async.calls);
}

TEST(DownloadURL, HeaderValuesReachTheReceiver) {
    HttpServer server;
    // The length is given in lower case to check that header names match in any case. The server's
    // automatic length is switched off so that the scripted one is the only one sent.
    ScriptedResponse r =
        Respond(200, "twelve bytes", {{"content-length", "12"}, {"Last-Modified", "Mon, 02 Jan 2006"}});
    r.autoContentLength = false;
    server.Enqueue(r);
    // Lengths beyond 32 bits stay intact (HEAD: no body follows the head).
    ScriptedResponse big = Respond(200, "", {{"Content-Length", "5000000000"}});
    big.autoContentLength = false;
    server.Enqueue(big);
    TestReceiver a(true);
    EXPECT_TRUE(Perform(server.Url("/"), a));
    EXPECT_EQ(a.contentLength, 12);
    EXPECT_EQ(a.lastModified, "Mon, 02 Jan 2006");
    TestReceiver b(false);
    // Declining the body turns the request into a HEAD, so the announced 5000000000 bytes never
    // have to follow.
    b.wantsBody = false;
    EXPECT_TRUE(Perform(server.Url("/"), b));
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.contentLength, 5000000000LL);
    EXPECT_EQ(server.Requests().at(1).method, "HEAD");
}

TEST(DownloadURL, SyncDataRefusedIsAborted) {
    HttpServer server;
    server.Enqueue(Respond(200, "abc"));
    TestReceiver r(true);
    r.acceptData = false;
    EXPECT_FALSE(Perform(server.Url("/"), r));
    // The refusal comes after the status and the response were reported, so both stay in the list
    // and only the end changes, to result 5.
    EXPECT_EQ((std::vector<std::string>{"status:200", "response", "finished:5", "wait"}), r.calls);
}

TEST(DownloadURL, AsyncCancelAndRefusal) {
    struct Case {
        const char* name;
        bool accept;
        bool cancel;
        int expect;
    };
    // The second row sets both reasons to stop, and the cancel must win over the refusal.
    const Case cases[] = {
        {"canceled after an accepted piece", true, true, DOWNLOAD_CANCELED},
        {"canceled after a refused piece", false, true, DOWNLOAD_CANCELED},
        {"refused piece", false, false, DOWNLOAD_ABORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        // 64 pieces of 1024 bytes with 5 ms between them take about 300 ms, so the answer is still
        // on its way when the receiver stops it.
        ScriptedResponse slow = Respond(200, std::string(64 * 1024, 'z'));
        slow.pieceSize = 1024;
        slow.pieceDelayMs = 5;
        server.Enqueue(slow);
        TestReceiver r(false);
        r.acceptData = c.accept;
        r.cancelAfterPiece = c.cancel;
        EXPECT_TRUE(Perform(server.Url("/"), r));
        EXPECT_EQ(r.result, c.expect);
        // The stop must take effect before a second piece is handed over.
        EXPECT_EQ(r.pieces, 1);
        EXPECT_FALSE(r.Await(50));  // nothing more arrives
        EXPECT_EQ(r.finishedCount, 1);
    }
}

TEST(DownloadURL, AsyncRedirectAndPieces) {
    HttpServer server;
    // The redirect is followed without the receiver's help: it sees one finish and the final 3000
    // bytes, while the server sees a second request for /final.
    server.Enqueue(Respond(302, "", {{"Location", "/final"}}));
    ScriptedResponse pieces = Respond(200, std::string(3000, 'p'));
    pieces.pieceSize = 1000;
    pieces.pieceDelayMs = 5;
    server.Enqueue(pieces);
    TestReceiver r(false);
    EXPECT_TRUE(Perform(server.Url("/start"), r));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.data, std::string(3000, 'p'));
    EXPECT_EQ(r.finishedCount, 1);
    EXPECT_EQ(server.Requests().at(1).target, "/final");
}

// The same silence is reported differently: as a timeout by the asynchronous form, as not
// connected by the synchronous one. The limit of 150 ms keeps both waits short.
TEST(DownloadURL, SilentPeerTimesOut) {
    HttpServer server;
    ScriptedResponse silent;
    silent.silent = true;
    server.Enqueue(silent);
    server.Enqueue(silent);
    TestReceiver async(false);
    async.timeoutMs = 150;
    EXPECT_TRUE(Perform(server.Url("/"), async));
    EXPECT_EQ(async.result, DOWNLOAD_TIMED_OUT);
    TestReceiver sync(true);
    sync.timeoutMs = 150;
    EXPECT_FALSE(Perform(server.Url("/"), sync));
    EXPECT_EQ(sync.result, DOWNLOAD_NOT_CONNECTED);
}

TEST(DownloadURL, TwoThreadsMakeTheFirstRequestAtOnce) {
    HttpServer server;
    // A handler answers instead of a queue because the two requests may arrive in either order.
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "same"); });
    TestReceiver a(false), b(false);
    std::thread ta([&] { EXPECT_TRUE(DownloadURL(server.Url("/a").c_str(), &a)); });
    std::thread tb([&] { EXPECT_TRUE(DownloadURL(server.Url("/b").c_str(), &b)); });
    // Joining only proves that both requests were started; their ends are awaited separately
    // below.
    ta.join();
    tb.join();
    EXPECT_TRUE(a.Await());
    EXPECT_TRUE(b.Await());
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, 0);
    // Two first requests racing each other must still start a single connection thread.
    EXPECT_EQ(Kobrinth::Platform::HttpConnectionThreadStarts(), 1);
}

// A file URL delivers bytes but no HTTP status, which is reported as -1. That counts as a failure,
// and none of the bytes may reach OnData.
TEST(DownloadURL, ResponseWithoutHttpStatusFails) {
    std::string path = kobtest::MakeTempDir("file") + "/data.txt";
    kobtest::WriteFile(path, "local bytes");
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync);
        TestReceiver r(sync);
        EXPECT_EQ(Perform("file://" + path, r), !sync);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.result, DOWNLOAD_FAILED);
        EXPECT_EQ(r.finishedCount, 1);
        EXPECT_TRUE(r.data.empty());
    }
}

TEST(URLCache, HoldsNothingAndLivesUnderTheUserCacheFolder) {
    ::setenv("XDG_CACHE_HOME", (kobtest::MakeTempDir("caches")).c_str(), 1);
    // Built after XDG_CACHE_HOME is set above, since the path is expected to lie under that
    // folder.
    Kobrinth::URL::KobrinthCore_URLCache cache("com.kobrinth.setup");
    EXPECT_EQ(cache.MemoryCapacity(), 0u);
    EXPECT_EQ(cache.DiskCapacity(), 0u);
    EXPECT_EQ(cache.Path(), std::string(::getenv("XDG_CACHE_HOME")) + "/com.kobrinth.setup");
    cache.StoreCachedResponse("http://127.0.0.1/a", "body");
    std::string body = "untouched";
    // Even a response stored just before is a miss, and a miss must leave the caller's string as
    // it was.
    EXPECT_FALSE(cache.CachedResponse("http://127.0.0.1/a", body));
    EXPECT_EQ(body, "untouched");
    EXPECT_FALSE(std::filesystem::exists(cache.Path()));  // nothing is created
}
