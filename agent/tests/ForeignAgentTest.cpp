// An Agent of another user: a service that another user runs at the Agent's
// port on 127.0.0.1 is refused before anything is sent to it (the probe
// included), the status check starts our own Agent instead, and a request
// never carries the token there.  The service is a child process that drops
// to another user id, so these tests need root; as any other user they are
// skipped.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/AsyncStatusCheck.h"
#include "agent/PipePeer.h"
#include "agent/Transport.h"
#include "agent/tests/AgentTestSupport.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// A child that listens on 127.0.0.1 as kOtherUser, answers every connection
// with an Agent's status reply and reports the bytes it received.
class ForeignService {
public:
    ForeignService() {
        int portPipe[2], bytesPipe[2];
        if (pipe(portPipe) != 0 || pipe(bytesPipe) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(portPipe[0]);
            close(bytesPipe[0]);
            Serve(portPipe[1], bytesPipe[1]);
            _exit(0);
        }
        close(portPipe[1]);
        close(bytesPipe[1]);
        bytes_ = bytesPipe[0];
        uint16_t port = 0;
        if (read(portPipe[0], &port, sizeof port) == sizeof port)
            port_ = port;
        close(portPipe[0]);
    }
    ~ForeignService() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (bytes_ >= 0)
            close(bytes_);
    }
    uint16_t Port() const { return port_; }
    // The bytes the service received over every connection made so far:
    // a last connection of our own sends a marker, and the service reports
    // connections in the order they came.
    size_t ReceivedSoFar() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            write(fd, kMarker, sizeof kMarker - 1) != sizeof kMarker - 1) {
            ADD_FAILURE() << "the marker connection failed";
            return SIZE_MAX;
        }
        shutdown(fd, SHUT_WR);
        size_t total = 0;
        for (;;) {
            struct pollfd p {
                bytes_, POLLIN, 0
            };
            uint32_t n = 0;
            if (poll(&p, 1, 10000) != 1 || read(bytes_, &n, sizeof n) != sizeof n) {
                ADD_FAILURE() << "the service reported nothing";
                break;
            }
            if (n == kMarkerReport)
                break;
            total += n;
        }
        close(fd);
        return total;
    }

private:
    static constexpr char kMarker[] = "marker";
    static constexpr uint32_t kMarkerReport = 0xFFFFFFFFu;
    static void Serve(int portOut, int bytesOut) {
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            _exit(1);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            _exit(1);
        const uint16_t port = ntohs(address.sin_port);
        if (write(portOut, &port, sizeof port) != sizeof port)
            _exit(1);
        close(portOut);
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 48\r\n\r\n"
            "{\"version\" : \"9.9.9.9\", \"pid\" : 4242, \"x\" : 0}  ";
        for (;;) {
            const int connection = accept(fd, nullptr, nullptr);
            if (connection < 0)
                continue;
            // What arrives within a short while is what the client sent.
            std::string received;
            char buffer[4096];
            struct pollfd p {
                connection, POLLIN, 0
            };
            while (poll(&p, 1, 1000) == 1) {
                const ssize_t n = read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<size_t>(n));
                if (received != kMarker && write(connection, reply, sizeof reply - 1) < 0)
                    break;
            }
            const uint32_t total = received == kMarker ? kMarkerReport : static_cast<uint32_t>(received.size());
            if (write(bytesOut, &total, sizeof total) != sizeof total)
                _exit(1);
            close(connection);
        }
    }

    pid_t pid_ = -1;
    int bytes_ = -1;
    uint16_t port_ = 0;
};

class ForeignAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "listening as another user needs root";
        ASSERT_NE(service.Port(), 0) << "the other user's service did not start";
    }
    ForeignService service;
};

TEST_F(ForeignAgentTest, TheServiceOfAnotherUserIsNotTrusted) {
    EXPECT_EQ(Agent::CheckTcpPeer(service.Port(), geteuid()), Agent::PipePeer::Untrusted);
    // As that user it would be ours.
    EXPECT_EQ(Agent::CheckTcpPeer(service.Port(), kOtherUser), Agent::PipePeer::Trusted);
}

TEST_F(ForeignAgentTest, ARequestWithTheTokenIsNeverSentToIt) {
    for (Agent::TransportMode mode : {Agent::CURL, Agent::CURL_THEN_NAMEDPIPE}) {
        SCOPED_TRACE(mode);
        Agent::Request request;
        request.method = "GET";
        request.path = "/game";
        request.host = "127.0.0.1";
        request.port = service.Port();
        request.headers["Authorization"] = "token-of-this-session";
        request.pipeNameWithPort = "/nonexistent/agent.1.pipe";
        request.pipeNameWithoutPort = "/nonexistent/agent.pipe";
        request.transport = mode;
        request.timeoutMs = 3000;
        Agent::Response response;
        EXPECT_EQ(Agent::SendAgentRequest(request, response), 2u);
        EXPECT_EQ(response.body.Size(), 0u);
    }
    EXPECT_EQ(service.ReceivedSoFar(), 0u);
}

TEST_F(ForeignAgentTest, TheStatusCheckStartsOurOwnAgentInstead) {
    const agenttest::Layout l = agenttest::MakeLayout("foreign");
    // A whole bundle, so that the launch check lets ours be started.
    std::filesystem::create_directories(l.bundle + "/Contents/MacOS");
    kobtest::WriteFile(l.bundle + "/Contents/Info.plist", "");
    kobtest::WriteFile(l.bundle + "/Contents/MacOS/Agent", "");
    std::filesystem::permissions(l.bundle + "/Contents/MacOS/Agent", std::filesystem::perms(0755));
    kobtest::WriteFile(l.bundle + ".dat", std::to_string(service.Port()));
    std::atomic<int> launches{0};
    Agent::AgentPlatform platform = Agent::DefaultAgentPlatform();
    platform.launch = [&launches](const std::string&, const std::string&) {
        ++launches;
        return false;
    };
    platform.effectiveUid = [] { return 1234u; };  // a user, so that a plain bundle may be launched
    Agent::AsyncStatusCheck check("corvane", l.base, "enUS", "S-1", "default", agenttest::FastSettings(), platform);
    EXPECT_FALSE(check.ProbeOnce());
    EXPECT_EQ(check.GetStatus().found, 0u);
    EXPECT_FALSE(check.Check(false));
    EXPECT_EQ(launches.load(), 1);
    EXPECT_EQ(service.ReceivedSoFar(), 0u);
}

}  // namespace
