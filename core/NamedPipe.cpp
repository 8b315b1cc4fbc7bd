#include "core/NamedPipe.h"

#include <cerrno>
#include <cstring>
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

}  // namespace

int32_t ClientThread(Dispatcher* dispatcher) {
    int err = 0;
    int socket = Platform::LocalSocketCreate(&err);
    if (socket < 0) return Fail(dispatcher, -1, kCreateError, err);
    // A name that does not fit the address fails here rather than reaching a shortened name.
    if (!Platform::LocalSocketConnect(socket, dispatcher->GetPipeName(), &err))
        return Fail(dispatcher, socket, kConnectError, err);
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

bool StartClientThread(Dispatcher* dispatcher) {
    return Thread::CreateDetached(&ClientThreadEntry, dispatcher, "NamedPipe Client Thread");
}

}  // namespace Kobrinth::NamedPipe
