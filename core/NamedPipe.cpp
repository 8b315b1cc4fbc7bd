#include "core/NamedPipe.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Thread.h"
#include "platform/LocalSocket.h"

namespace Kobrinth::NamedPipe {

namespace {

constexpr const char* kCreateError = "Error creating domain socket for pipe (%s). Errno: %d\n";
constexpr const char* kConnectError = "Error connecting pipe (%s). Errno: %d\n";
constexpr const char* kWriteError = "Error writing to pipe (%s). Errno: %d\n";
constexpr const char* kDisconnected = "Pipe (%s) disconnected. Errno: %d\n";
constexpr const char* kTooLong = "Pipe (%s) reply too long. Errno: %d\n";
constexpr const char* kUntrusted = "Pipe (%s) peer not trusted. Errno: %d\n";

// Reads exactly `size` bytes; false at the end of the stream or on an error
// (*errorNumber 0 for the end of the stream).
bool ReadExactly(int socket, uint8_t* out, size_t size, int* errorNumber) {
    while (size > 0) {
        int64_t n = Platform::LocalSocketRead(socket, out, size, errorNumber);
        if (n <= 0) {
            if (n == 0) *errorNumber = 0;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int32_t Fail(Dispatcher* d, int socket, const char* format, int errorNumber) {
    Platform::LocalSocketClose(socket);
    d->OnError(format, d->GetPipeName(), errorNumber);
    return -1;
}

int32_t ClientThreadEntry(void* argument) { return ClientThread(static_cast<Dispatcher*>(argument)); }
int32_t ServerThreadEntry(void* argument) { return ServerThread(static_cast<Dispatcher*>(argument)); }

constexpr const char* kServerCreateError = "Error creating pipe (%s). Errno: %d\n";
constexpr const char* kServerWaitError = "Error with pipe (%s) event (2). Errno: %d\n";

// One connected client of the server and where its current message stands.
struct ServerClient {
    int socket = -1;
    uint8_t lengthBytes[4] = {};
    uint32_t lengthHave = 0;
    uint32_t length = 0;
    uint32_t received = 0;
};

}  // namespace

int32_t ClientThread(Dispatcher* dispatcher) {
    int err = 0;
    int socket = Platform::LocalSocketCreate(&err);
    if (socket < 0) return Fail(dispatcher, -1, kCreateError, err);
    // A name that does not fit the address fails here rather than reaching a shortened name.
    if (!Platform::LocalSocketConnect(socket, dispatcher->GetPipeName(), &err))
        return Fail(dispatcher, socket, kConnectError, err);
    // The listener is checked on the very connection the messages travel
    // over, so nobody can swap the socket file between a check and the use.
    uint32_t peerUid = 0;
    if (!Platform::LocalSocketPeerUid(socket, &peerUid, &err)) return Fail(dispatcher, socket, kUntrusted, err);
    if (!dispatcher->AcceptPeer(peerUid)) return Fail(dispatcher, socket, kUntrusted, EACCES);
    if (uint32_t timeout = dispatcher->GetTimeoutMs()) Platform::LocalSocketSetReceiveTimeout(socket, timeout);

    std::vector<uint8_t> buffer(kReadPieceSize);
    for (;;) {
        if (!dispatcher->IsRunning()) break;
        std::string message;
        dispatcher->GetNextMessage(message);
        // A dispatcher with nothing more to say may stop while asked for it.
        if (!dispatcher->IsRunning()) break;
        if (message.size() > UINT32_MAX) return Fail(dispatcher, socket, kWriteError, EMSGSIZE);
        uint32_t length = static_cast<uint32_t>(message.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += message;
        if (!Platform::LocalSocketWriteAll(socket, frame.data(), frame.size(), &err))
            return Fail(dispatcher, socket, kWriteError, err);

        uint32_t replyLength = 0;
        if (!ReadExactly(socket, reinterpret_cast<uint8_t*>(&replyLength), 4, &err))
            return Fail(dispatcher, socket, kDisconnected, err);
        if (replyLength > kMaxReplyLength) return Fail(dispatcher, socket, kTooLong, EMSGSIZE);
        uint32_t received = 0;
        while (received < replyLength) {
            uint32_t want = replyLength - received;
            if (want > kReadPieceSize) want = kReadPieceSize;
            int64_t n = Platform::LocalSocketRead(socket, buffer.data(), want, &err);
            if (n <= 0) return Fail(dispatcher, socket, kDisconnected, n == 0 ? 0 : err);
            received += static_cast<uint32_t>(n);
            dispatcher->OnData(buffer.data(), static_cast<uint32_t>(n), received == replyLength);
        }
    }
    Platform::LocalSocketClose(socket);
    return 0;
}

int32_t ServerThread(Dispatcher* dispatcher) {
    int err = 0;
    const char* name = dispatcher->GetPipeName();
    int listening = Platform::LocalSocketListen(name, 5, &err);
    if (listening < 0) {
        dispatcher->OnError(kServerCreateError, name, err);
        return -1;
    }
    std::vector<ServerClient> clients;
    std::vector<uint8_t> buffer(kReadPieceSize);
    int32_t result = 0;

    // Answers a complete message; false when the answer could not be written.
    auto answer = [&](ServerClient& c) {
        c.lengthHave = c.length = c.received = 0;
        std::string reply;
        dispatcher->GetNextMessage(reply);
        if (reply.size() > UINT32_MAX) return false;
        uint32_t length = static_cast<uint32_t>(reply.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += reply;
        if (Platform::LocalSocketWriteAll(c.socket, frame.data(), frame.size(), &err)) return true;
        dispatcher->OnError(kWriteError, dispatcher->GetPipeName(), err);
        return false;
    };
    // Reads what one ready client has sent; false when it is gone.
    auto serve = [&](ServerClient& c) {
        if (c.lengthHave < 4) {
            int64_t n = Platform::LocalSocketRead(c.socket, c.lengthBytes + c.lengthHave, 4 - c.lengthHave, &err);
            if (n <= 0) return false;
            c.lengthHave += static_cast<uint32_t>(n);
            if (c.lengthHave < 4) return true;
            std::memcpy(&c.length, c.lengthBytes, 4);
            if (c.length > kMaxReplyLength) return false;
            return c.length == 0 ? answer(c) : true;
        }
        uint32_t want = c.length - c.received;
        if (want > kReadPieceSize) want = kReadPieceSize;
        int64_t n = Platform::LocalSocketRead(c.socket, buffer.data(), want, &err);
        if (n <= 0) return false;
        c.received += static_cast<uint32_t>(n);
        bool last = c.received == c.length;
        dispatcher->OnData(buffer.data(), static_cast<uint32_t>(n), last);
        return last ? answer(c) : true;
    };

    while (dispatcher->IsRunning()) {
        std::vector<int> sockets{listening};
        for (const auto& c : clients) sockets.push_back(c.socket);
        std::unique_ptr<bool[]> ready(new bool[sockets.size()]);
        int r = Platform::LocalSocketWaitReadable(sockets.data(), ready.get(), sockets.size(), 100, &err);
        if (r < 0) {
            dispatcher->OnError(kServerWaitError, dispatcher->GetPipeName(), err);
            result = -1;
            break;
        }
        if (r == 0) continue;
        for (size_t i = clients.size(); i-- > 0;) {
            if (!ready[i + 1] || serve(clients[i])) continue;
            Platform::LocalSocketClose(clients[i].socket);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (ready[0]) {
            int client = Platform::LocalSocketAccept(listening, &err);
            if (client >= 0) {
                ServerClient c;
                c.socket = client;
                clients.push_back(c);
            }
        }
    }
    for (auto& c : clients) Platform::LocalSocketClose(c.socket);
    Platform::LocalSocketClose(listening);
    Platform::LocalSocketUnlink(name);
    return result;
}

bool StartServerThread(Dispatcher* dispatcher) {
    return Thread::CreateDetached(&ServerThreadEntry, dispatcher, "NamedPipe Server Thread");
}

bool StartClientThread(Dispatcher* dispatcher) {
    return Thread::CreateDetached(&ClientThreadEntry, dispatcher, "NamedPipe Client Thread");
}

}  // namespace Kobrinth::NamedPipe
