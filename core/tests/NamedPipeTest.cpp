// The named-pipe client against the pipe test server: framing, pieces,
// disconnects, limits and time-outs.

#include "core/NamedPipe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/Event.h"
#include "core/Thread.h"
#include "platform/LocalSocket.h"
#include "standins/pipeserver/PipeServer.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth::NamedPipe;
using kobstandin::PipeServer;
using kobstandin::ScriptedReply;

namespace {

// One OnData call without its bytes, so that tests can check how a reply was cut up.
struct Piece {
    uint32_t length;
    bool last;
};

// Scripts one client conversation: ClientThread takes messages from the front of the queue through
// GetNextMessage, and OnData collects the replies. IsRunning turns false once the queue is used
// up, which ends the run normally. The fields are plain, so a test reads them after ClientThread
// has returned or, in the threaded case, after the ended event.
class TestDispatcher : public Dispatcher {
public:
    explicit TestDispatcher(std::string name) : name_(std::move(name)) {}
    std::deque<std::string> messages;
    std::vector<Piece> pieces;
    std::string reply;
    std::vector<std::string> errors;
    int replies = 0;
    int asked = 0;
    uint32_t timeoutMs = 0;
    std::string threadName;
    Kobrinth::Lock::Event ended;

    // Pieces of all replies are joined into one string. The run may stop only at a last piece with
    // the queue empty; stopping earlier would cut off a reply or leave messages unsent.
    void OnData(const uint8_t* data, uint32_t length, bool last) override {
        pieces.push_back({length, last});
        reply.append(reinterpret_cast<const char*>(data), length);
        if (last) {
            ++replies;
            if (messages.empty()) running = false;
        }
    }
    // The empty queue has to be handled here as well as in OnData, because an empty reply causes
    // no OnData call that could clear running. asked counts only messages really handed out, so 0
    // means that the client never got as far as sending.
    void GetNextMessage(std::string& message) override {
        if (messages.empty()) {
            running = false;  // nothing more to say
            return;
        }
        ++asked;
        threadName = Kobrinth::Thread::GetName(Kobrinth::Thread::GetCurrent());
        message = messages.front();
        messages.pop_front();
    }
    // Runs until the reply to the last message is complete, or until asked
    // for a message when none is left (after an empty reply).
    bool IsRunning() override { return running; }
    bool running = true;
    const char* GetPipeName() override { return name_.c_str(); }
    // The format is filled in with the pipe name and then the error number, so tests can compare
    // the finished text. Text beyond 511 characters would be cut.
    void OnError(const char* format, const char* pipe, int errorNumber) override {
        char text[512];
        std::snprintf(text, sizeof text, format, pipe, errorNumber);
        errors.push_back(text);
        errnoSeen = errorNumber;
    }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool AcceptPeer(uint32_t uid) override {
        peerUid = uid;
        return acceptPeer;
    }
    // -1 stands for "no error reported", which no real errno value equals.
    int errnoSeen = -1;
    bool acceptPeer = true;
    // Wider than the uid it stores, so that -1 can mean the question was not asked.
    int64_t peerUid = -1;

private:
    std::string name_;
};

std::string SocketPath(const std::string& leaf = "pipe") { return kobtest::MakeTempDir("np") + "/" + leaf; }

}  // namespace

TEST(NamedPipe, NobodyListening) {
    TestDispatcher d(SocketPath());
    d.messages = {"hello"};
    // The socket file does not exist, so connecting fails with ENOENT.
    EXPECT_EQ(ClientThread(&d), -1);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0],
              "Error connecting pipe (" + std::string(d.GetPipeName()) + "). Errno: " + std::to_string(ENOENT) + "\n");
}

TEST(NamedPipe, MessagesAreFramedAndRepliesComeBack) {
    PipeServer server(SocketPath());
    server.Enqueue({"first reply"});
    server.Enqueue({""});
    TestDispatcher d(server.Path());
    // The explicit size keeps the zero byte inside the second message; built from the bare literal
    // it would end after "t". Its arrival in full shows that the length, not a terminator, marks
    // the end of a message.
    d.messages = {"one", std::string("t\0o", 3)};
    EXPECT_EQ(ClientThread(&d), 0);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(server.Messages(), (std::vector<std::string>{"one", std::string("t\0o", 3)}));
    EXPECT_EQ(d.reply, "first reply");
    // The empty reply produced no OnData call.
    ASSERT_EQ(d.pieces.size(), 1u);
    EXPECT_TRUE(d.pieces[0].last);
}

TEST(NamedPipe, ListenerIsCheckedOnTheConnectionBeforeAnythingIsSent) {
    PipeServer server(SocketPath());
    server.Enqueue({"reply"});
    {
        TestDispatcher refused(server.Path());
        refused.messages = {"secret"};
        refused.acceptPeer = false;
        EXPECT_EQ(ClientThread(&refused), -1);
        // The test server runs in this same process, so the uid reported for the peer is our own.
        EXPECT_EQ(refused.peerUid, static_cast<int64_t>(geteuid()));
        ASSERT_EQ(refused.errors.size(), 1u);
        EXPECT_EQ(refused.errors[0],
                  "Pipe (" + server.Path() + ") peer not trusted. Errno: " + std::to_string(EACCES) + "\n");
        // No message was even requested, so the peer check comes before the first send. The reply
        // queued above is therefore still there for the accepted client below.
        EXPECT_EQ(refused.asked, 0);
    }
    TestDispatcher accepted(server.Path());
    accepted.messages = {"hello"};
    EXPECT_EQ(ClientThread(&accepted), 0);
    EXPECT_EQ(server.Messages(), (std::vector<std::string>{"hello"}));
}

TEST(NamedPipe, LongReplyArrivesInPiecesOfAtMost16K) {
    std::string big(40000, '\0');
    // A repeating alphabet makes lost, doubled or swapped pieces show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // 0 leaves the reply in one go; 5000 makes the server send less than one read could hold, so
    // the client has to cope with short reads.
    for (size_t serverPiece : {size_t(0), size_t(5000)}) {
        SCOPED_TRACE(serverPiece);
        PipeServer server(SocketPath());
        ScriptedReply r{big};
        r.pieceSize = serverPiece;
        r.pieceDelayMs = serverPiece ? 2 : 0;
        server.Enqueue(r);
        TestDispatcher d(server.Path());
        d.messages = {"get"};
        EXPECT_EQ(ClientThread(&d), 0);
        // Compared as a bool so that a failure does not print 40000 characters twice.
        EXPECT_TRUE(d.reply == big);
        // 40000 bytes at no more than 16384 each need at least three pieces. Short reads may
        // produce more, so the count has no upper limit here.
        ASSERT_GE(d.pieces.size(), 3u);
        for (size_t i = 0; i < d.pieces.size(); ++i) {
            EXPECT_LE(d.pieces[i].length, kReadPieceSize);
            EXPECT_EQ(d.pieces[i].last, i + 1 == d.pieces.size());
        }
        // Exact sizes can be expected only when each read came back full: 16384 + 16384 + 7232 =
        // 40000.
        if (serverPiece == 0 && d.pieces.size() == 3) {
            EXPECT_EQ(d.pieces[0].length, 16384u);
            EXPECT_EQ(d.pieces[1].length, 16384u);
            EXPECT_EQ(d.pieces[2].length, 7232u);
        }
    }
}

TEST(NamedPipe, DisconnectAfterTheLength) {
    PipeServer server(SocketPath());
    ScriptedReply r{"never sent"};
    r.closeAfterLength = true;
    server.Enqueue(r);
    TestDispatcher d(server.Path());
    d.messages = {"get", "not reached"};
    EXPECT_EQ(ClientThread(&d), -1);
    ASSERT_EQ(d.errors.size(), 1u);
    // rfind with position 0 tests for a prefix. The number after it is left open, as this test
    // does not fix which errno a closed connection reports.
    EXPECT_EQ(d.errors[0].rfind("Pipe (" + server.Path() + ") disconnected. Errno: ", 0), 0u);
    // The second message stays in the queue: a broken connection ends the run instead of moving on
    // to the next message.
    EXPECT_EQ(d.asked, 1);
}

TEST(NamedPipe, DisconnectBeforeTheLength) {
    PipeServer server(SocketPath());
    ScriptedReply r;
    // The server closes without sending even the length, so this covers the read of the length,
    // where the case above covers the read of the body.
    r.closeWithoutReply = true;
    server.Enqueue(r);
    TestDispatcher d(server.Path());
    d.messages = {"get", "not reached"};
    EXPECT_EQ(ClientThread(&d), -1);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_NE(d.errors[0].find("disconnected"), std::string::npos);
    EXPECT_EQ(d.asked, 1);
}

TEST(NamedPipe, AnnouncedLengthAboveTheCapIsRefused) {
    PipeServer server(SocketPath());
    ScriptedReply r{std::string(kMaxReplyLength + 1, '\0')};
    // Only the length is sent, so the refusal has to come from the announced number alone, before
    // any of the body is read.
    r.closeAfterLength = true;
    server.Enqueue(r);
    TestDispatcher d(server.Path());
    d.messages = {"get"};
    EXPECT_EQ(ClientThread(&d), -1);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], "Pipe (" + server.Path() + ") reply too long. Errno: " + std::to_string(EMSGSIZE) + "\n");
    EXPECT_TRUE(d.pieces.empty());
}

TEST(NamedPipe, SilentPeerEndsInATimeOut) {
    PipeServer server(SocketPath());
    ScriptedReply r;
    r.silent = true;
    server.Enqueue(r);
    TestDispatcher d(server.Path());
    d.messages = {"get"};
    d.timeoutMs = 100;
    EXPECT_EQ(ClientThread(&d), -1);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_NE(d.errors[0].find("disconnected"), std::string::npos);
    // A receive time-out is reported with the same text as a disconnect; EAGAIN is what tells the
    // two apart.
    EXPECT_EQ(d.errnoSeen, EAGAIN);
}

TEST(NamedPipe, NameThatDoesNotFitFailsInsteadOfBeingCut) {
    // The longest name that fits works; one byte more is refused.
    std::string dir = kobtest::MakeTempDir("long");
    std::string fits = dir + "/";
    // A Linux socket address holds 108 bytes for the path, which leaves 107 once the ending zero
    // is counted. The directory has to be shorter than that, or the unsigned subtraction would
    // wrap.
    fits += std::string(107 - fits.size(), 'p');
    ASSERT_EQ(fits.size(), 107u);
    PipeServer server(fits);
    server.Enqueue({"ok"});
    TestDispatcher good(fits);
    good.messages = {"m"};
    EXPECT_EQ(ClientThread(&good), 0);
    EXPECT_EQ(good.reply, "ok");

    TestDispatcher bad(fits + "q");
    bad.messages = {"m"};
    EXPECT_EQ(ClientThread(&bad), -1);
    EXPECT_EQ(bad.errnoSeen, ENAMETOOLONG);
    // Had the longer name been cut to 107 bytes, it would have reached this same server and a
    // second message would be here.
    EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(NamedPipe, StartClientThreadRunsOnANamedThread) {
    PipeServer server(SocketPath());
    server.Enqueue({"threaded"});
    struct Threaded : TestDispatcher {
        using TestDispatcher::TestDispatcher;
        // The client thread's last question of the dispatcher: once it is
        // answered "no" the thread only closes its socket, so the test may
        // let the dispatcher go.
        bool IsRunning() override {
            // The answer is kept in a local because the test may destroy the dispatcher as soon as
            // the event is set; nothing may be read from the object after that.
            const bool more = TestDispatcher::IsRunning();
            if (!more) Kobrinth::Lock::EventSet(&ended);
            return more;
        }
    } d(server.Path());
    d.messages = {"m"};
    ASSERT_TRUE(StartClientThread(&d));
    // The wait must come before the checks below, since until then the client thread may still be
    // writing reply and threadName.
    ASSERT_NE(Kobrinth::Lock::EventWaitTimeout(5000, &d.ended), nullptr);
    EXPECT_EQ(d.reply, "threaded");
    EXPECT_EQ(d.threadName, "NamedPipe Client Thread");
}

namespace {

// Answers every message with "echo:" and its size; stops when told.
class EchoServer : public Dispatcher {
public:
    explicit EchoServer(std::string name) : name_(std::move(name)) {}
    std::atomic<bool> running{true};
    // Guards pieces, current, messages and peerUid, which the server thread writes while a test
    // may be reading them.
    std::mutex mutex;
    std::vector<Piece> pieces;
    std::string current;
    std::vector<std::string> messages;

    // Only gathers bytes. The last flag is recorded but not acted on, because the request for an
    // answer in GetNextMessage already marks the end of a message.
    void OnData(const uint8_t* data, uint32_t length, bool last) override {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.push_back({length, last});
        current.append(reinterpret_cast<const char*>(data), length);
    }
    // On the server side the message asked for is the answer to what has just been received. An
    // empty message brings no OnData call, so current is still empty and the answer is "echo:0".
    // Clearing current keeps the next message from being added to this one.
    void GetNextMessage(std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(current);
        message = "echo:" + std::to_string(current.size());
        current.clear();
    }
    bool IsRunning() override { return running; }
    const char* GetPipeName() override { return name_.c_str(); }
    void OnError(const char* format, const char* pipe, int errorNumber) override {
        char text[512];
        std::snprintf(text, sizeof text, format, pipe, errorNumber);
        errors.push_back(text);
    }
    bool AcceptPeer(uint32_t uid) override {
        std::lock_guard<std::mutex> lock(mutex);
        peerUid = uid;
        return acceptPeer;
    }
    // Written without the mutex, so tests read it after Stop, or when ServerThread ran on their
    // own thread.
    std::vector<std::string> errors;
    // Atomic because a test changes it while the server thread is running.
    std::atomic<bool> acceptPeer{true};
    int64_t peerUid = -1;

private:
    std::string name_;
};

}  // namespace

TEST(NamedPipe, ServerAnswersEveryMessageAndRemovesItsNameOnStop) {
    std::string path = SocketPath("server");
    EchoServer echo(path);
    Server server;
    ASSERT_TRUE(server.Start(&echo));
    EXPECT_FALSE(server.Start(&echo));  // one thread at a time
    // Start may return before the thread has created the socket, so the name is polled for, with
    // up to 200 pauses of 5 ms, about one second.
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) Kobrinth::Thread::Sleep(5);
    ASSERT_TRUE(std::filesystem::exists(path));

    TestDispatcher client(path);
    // One message longer than a single read, one empty and one of a single byte, all over the same
    // connection.
    client.messages = {std::string(40000, 'm'), "", "x"};
    EXPECT_EQ(ClientThread(&client), 0);
    EXPECT_TRUE(client.errors.empty());
    // The client joins all replies, so the three answers stand one after the other in sending
    // order.
    EXPECT_EQ(client.reply, "echo:40000echo:0echo:1");
    {
        // The server thread is still running here. The block ends before Stop so that the lock is
        // not held while waiting for that thread.
        std::lock_guard<std::mutex> lock(echo.mutex);
        ASSERT_EQ(echo.messages.size(), 3u);
        EXPECT_EQ(echo.messages[0], std::string(40000, 'm'));
        EXPECT_EQ(echo.messages[1], "");
        for (const auto& p : echo.pieces) EXPECT_LE(p.length, kReadPieceSize);
        EXPECT_EQ(echo.peerUid, static_cast<int64_t>(geteuid()));
    }
    // Once Stop returns the thread has ended: the name is gone and the
    // dispatcher may go.
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(server.Result(), 0);
    EXPECT_TRUE(echo.errors.empty());
}

// A raw client: connects, sends bytes as they stand, reads what comes back
// until the server closes (or the short time-out).
std::string RawExchange(const std::string& path, const std::string& bytes) {
    int err = 0;
    int fd = Kobrinth::Platform::LocalSocketCreate(&err);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(Kobrinth::Platform::LocalSocketConnect(fd, path.c_str(), &err));
    // Keeps the read loop below from hanging the test if the server neither answers nor closes.
    Kobrinth::Platform::LocalSocketSetReceiveTimeout(fd, 5000);
    Kobrinth::Platform::LocalSocketWriteAll(fd, bytes.data(), bytes.size(), &err);
    std::string got;
    char buffer[256];
    // Ends at 0, when the peer has closed, and at a negative result, which covers errors and the
    // time-out.
    for (int64_t n; (n = Kobrinth::Platform::LocalSocketRead(fd, buffer, sizeof buffer, &err)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
    Kobrinth::Platform::LocalSocketClose(fd);
    return got;
}

std::string Frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

TEST(NamedPipe, ServerDropsOversizedAndUntrustedClientsAndServesTheRest) {
    std::string path = SocketPath("server");
    EchoServer echo(path);
    Server server;
    ASSERT_TRUE(server.Start(&echo));
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) Kobrinth::Thread::Sleep(5);

    // A length above the cap: the connection is closed, nothing answered.
    uint32_t huge = kMaxReplyLength + 1;
    // Four length bytes one above the cap, then a few body bytes; the empty result means that the
    // server sent back nothing.
    EXPECT_EQ(RawExchange(path, std::string(reinterpret_cast<const char*>(&huge), 4) + "abc"), "");
    // A peer the dispatcher does not trust is dropped before it is read.
    echo.acceptPeer = false;
    TestDispatcher refused(path);
    refused.messages = {"hello"};
    EXPECT_EQ(ClientThread(&refused), -1);  // dropped before any answer
    ASSERT_EQ(refused.errors.size(), 1u);
    // Closed before the answer; the client notices at its write or its read.
    EXPECT_TRUE(refused.errors[0].rfind("Pipe (" + path + ") disconnected", 0) == 0 ||
                refused.errors[0].rfind("Error writing to pipe (" + path + ")", 0) == 0)
        << refused.errors[0];
    // The refused client has already seen its connection dropped, so its peer check is over and
    // this change can affect only the next client.
    echo.acceptPeer = true;
    TestDispatcher accepted(path);
    accepted.messages = {"abcd"};
    EXPECT_EQ(ClientThread(&accepted), 0);
    EXPECT_EQ(accepted.reply, "echo:4");
    // Stop comes before the lock: the server thread takes the same mutex in its callbacks, so
    // waiting for it with the mutex held could block both.
    server.Stop();
    std::lock_guard<std::mutex> lock(echo.mutex);
    // Neither "abc" nor "hello" is here, so neither dropped client got as far as GetNextMessage.
    EXPECT_EQ(echo.messages, (std::vector<std::string>{"abcd"}));
}

TEST(NamedPipe, ServerReplacesOnlyAnOldSocketOfItsOwn) {
    // A regular file at the name stays, and the server reports it cannot start.
    std::string path = SocketPath("taken");
    kobtest::WriteFile(path, "not a socket");
    EchoServer echo(path);
    // Called directly on the test's own thread, because it is expected to fail at once and not to
    // serve.
    EXPECT_EQ(ServerThread(&echo), -1);
    ASSERT_EQ(echo.errors.size(), 1u);
    EXPECT_EQ(echo.errors[0], "Error creating pipe (" + path + "). Errno: " + std::to_string(EEXIST) + "\n");
    EXPECT_EQ(kobtest::ReadFile(path), "not a socket");

    // A socket of ours left behind by an earlier run is replaced.
    std::string old = SocketPath("old");
    int err = 0;
    int fd = Kobrinth::Platform::LocalSocketListen(old.c_str(), 1, &err);
    ASSERT_GE(fd, 0);
    // Closing a Unix socket does not remove its file, which is how an earlier run leaves a name
    // behind.
    Kobrinth::Platform::LocalSocketClose(fd);  // the name stays behind
    ASSERT_TRUE(std::filesystem::exists(old));
    EchoServer second(old);
    Server server;
    ASSERT_TRUE(server.Start(&second));
    TestDispatcher client(old);
    client.messages = {"hi"};
    bool served = false;
    // Waiting for the name to exist would prove nothing here, since the old file is already there.
    // The client tries again until the new server answers.
    for (int i = 0; i < 200 && !served; ++i) {
        // A failed try may leave an error, a used-up queue or a cleared running flag, so all three
        // are reset before each attempt.
        client.errors.clear();
        client.running = true;
        client.messages = {"hi"};
        served = ClientThread(&client) == 0;
        if (!served) Kobrinth::Thread::Sleep(5);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(client.reply, "echo:2");
    server.Stop();
    EXPECT_TRUE(second.errors.empty());
}
