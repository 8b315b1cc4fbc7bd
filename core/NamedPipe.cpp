#include "core/NamedPipe.h"

#include <cerrno>
#include <cstring>
#include <map>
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

constexpr const char* kServerCreateError = "Error creating pipe (%s). Errno: %d\n";
constexpr const char* kServerRegisterError = "Error with pipe (%s) event (1). Errno: %d\n";
constexpr const char* kServerWaitError = "Error with pipe (%s) event (2). Errno: %d\n";
constexpr const char* kServerClientError = "Error with pipe (%s) event (3). Errno: %d\n";
// How long one wait on the event queue lasts before IsRunning is asked again.
constexpr uint32_t kServerWaitMs = 100;
// A client that reads none of its answer for this long is dropped, so that
// it cannot hold the server (and its owner's Stop) for ever.
constexpr uint32_t kServerWriteTimeoutMs = 5000;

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

int32_t ServerThread(Dispatcher* dispatcher) { return ServeUntil(dispatcher, nullptr); }

int32_t ServeUntil(Dispatcher* dispatcher, const std::atomic<bool>* stop) {
    int err = 0;
    // The name is kept here: the dispatcher's text may change while we run.
    const std::string name = dispatcher->GetPipeName() ? dispatcher->GetPipeName() : "";
    int listening = Platform::LocalSocketListen(name.c_str(), 5, &err);
    if (listening < 0) {
        dispatcher->OnError(kServerCreateError, name.c_str(), err);
        return -1;
    }
    auto finish = [&](int32_t result, int queue) {
        Platform::LocalSocketClose(queue);
        Platform::LocalSocketClose(listening);
        Platform::LocalSocketUnlink(name.c_str());
        return result;
    };
    int queue = Platform::LocalEventQueueCreate(&err);
    if (queue < 0 || !Platform::LocalEventQueueAdd(queue, listening, &err)) {
        dispatcher->OnError(kServerRegisterError, name.c_str(), err);
        return finish(-1, queue);
    }
    std::map<int, ServerClient> clients;
    std::vector<uint8_t> buffer(kReadPieceSize);
    int32_t result = 0;

    // Answers a complete message as one whole frame; false when the answer
    // could not be written.
    auto answer = [&](ServerClient& c) {
        c.lengthHave = c.length = c.received = 0;
        std::string reply;
        dispatcher->GetNextMessage(reply);
        if (reply.size() > kMaxReplyLength) {
            dispatcher->OnError(kWriteError, name.c_str(), EMSGSIZE);
            return false;
        }
        uint32_t length = static_cast<uint32_t>(reply.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += reply;
        if (Platform::LocalSocketWriteAll(c.socket, frame.data(), frame.size(), &err)) return true;
        dispatcher->OnError(kWriteError, name.c_str(), err);
        return false;
    };
    // Reads what one ready client has sent; false when it is gone (or has
    // announced a message above the cap).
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
    auto drop = [&](int socket) {
        Platform::LocalEventQueueRemove(queue, socket);
        Platform::LocalSocketClose(socket);
        clients.erase(socket);
    };

    constexpr size_t kReadyCapacity = 64;
    int ready[kReadyCapacity];
    while ((!stop || !stop->load()) && dispatcher->IsRunning()) {
        int r = Platform::LocalEventQueueWait(queue, ready, kReadyCapacity, kServerWaitMs, &err);
        if (r < 0) {
            dispatcher->OnError(kServerWaitError, name.c_str(), err);
            result = -1;
            break;
        }
        for (int i = 0; i < r; ++i) {
            const int socket = ready[i];
            if (socket != listening) {
                auto it = clients.find(socket);
                if (it != clients.end() && !serve(it->second)) drop(socket);
                continue;
            }
            int client = Platform::LocalSocketAccept(listening, &err);
            if (client < 0) continue;
            // The client is checked on the very connection it talks over.
            uint32_t peerUid = 0;
            if (!Platform::LocalSocketPeerUid(client, &peerUid, &err) || !dispatcher->AcceptPeer(peerUid)) {
                Platform::LocalSocketClose(client);
                continue;
            }
            if (!Platform::LocalEventQueueAdd(queue, client, &err)) {
                dispatcher->OnError(kServerClientError, name.c_str(), err);
                Platform::LocalSocketClose(client);
                continue;
            }
            Platform::LocalSocketSetSendTimeout(client, kServerWriteTimeoutMs);
            ServerClient c;
            c.socket = client;
            clients[client] = c;
        }
    }
    for (auto& entry : clients) Platform::LocalSocketClose(entry.first);
    return finish(result, queue);
}

bool Server::Start(Dispatcher* dispatcher) {
    if (thread_ || !dispatcher) return false;
    stop_.store(false);
    dispatcher_ = dispatcher;
    if (Thread::Create(&Server::Entry, this, &thread_, "NamedPipe Server Thread", 0, 0)) return true;
    thread_ = nullptr;
    return false;
}

void Server::Stop() {
    if (!thread_) return;
    stop_.store(true);
    Thread::Wait(thread_);
    Thread::Close(thread_);
    thread_ = nullptr;
}

int32_t Server::Entry(void* argument) {
    auto* self = static_cast<Server*>(argument);
    self->result_.store(ServeUntil(self->dispatcher_, &self->stop_));
    return 0;
}

bool StartClientThread(Dispatcher* dispatcher) {
    return Thread::CreateDetached(&ClientThreadEntry, dispatcher, "NamedPipe Client Thread");
}

}  // namespace Kobrinth::NamedPipe
