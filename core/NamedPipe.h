#pragma once
// The client side of the core's named pipes: a local stream socket whose
// path is the pipe's name, carrying length-prefixed messages in both
// directions (a 4-byte length in the machine's byte order, then exactly that
// many bytes).
//
// A Dispatcher names the pipe, hands out the messages to send, receives the
// reply bytes and is told about errors.  ClientThread runs the exchange on
// the calling thread and blocks in its reads and writes; every dispatcher
// call happens on that thread.  Errors come back as -1 after exactly one
// OnError; the socket is closed on every path.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Thread.h"

namespace Kobrinth::NamedPipe {

// The longest reply the client accepts; a longer announced length ends the
// exchange as an error instead of reading without bound.
inline constexpr uint32_t kMaxReplyLength = 64u * 1024 * 1024;
// Size of the read buffer and so the largest OnData piece.
inline constexpr uint32_t kReadPieceSize = 16384;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of a reply; `last` is set on the piece that completes it.
    virtual void OnData(const uint8_t* data, uint32_t length, bool last) = 0;
    // The bytes of the next message to send.
    virtual void GetNextMessage(std::string& message) = 0;
    // False ends the client loop (with 0).
    virtual bool IsRunning() = 0;
    // The socket path.
    virtual const char* GetPipeName() = 0;
    // `format` holds "%s" for the pipe name and "%d" for the errno value.
    virtual void OnError(const char* format, const char* pipeName, int errorNumber) = 0;
    // How long a read may wait for the peer, in milliseconds; 0 waits for ever.
    virtual uint32_t GetTimeoutMs() { return 0; }
    // Asked once right after the connect with the user id of the process
    // that listens on the pipe; false drops the connection before anything
    // is sent (reported as "Pipe (%s) peer not trusted", EACCES).
    virtual bool AcceptPeer(uint32_t peerUid) { return true; }
};

// Runs the client loop: connect, then while IsRunning: send the next
// message, read its reply into OnData.  0 when the dispatcher stopped the
// loop, -1 after an error (reported through OnError first).
int32_t ClientThread(Dispatcher* dispatcher);

// Runs ClientThread on a thread of its own named "NamedPipe Client Thread".
// False when the thread cannot be started.
bool StartClientThread(Dispatcher* dispatcher);

// The server side: listens at GetPipeName (backlog 5) and, while IsRunning
// holds, serves every client from one event queue that it waits on for
// 0.1 s at a time, with the same framing: each message arrives through
// OnData in pieces of at most 16384 bytes and is answered, as one whole
// frame, with GetNextMessage.  A client is asked about with AcceptPeer (its
// user id, read from the connection) before anything is read; clients that
// disconnect, are refused, announce a message above kMaxReplyLength or
// leave an answer unread for 5 s are dropped.  On stop it closes
// everything, removes the pipe name and returns 0; -1 when it cannot
// listen, register or wait (after one OnError).
//
// An old file at the name is removed only when it is a socket of this user;
// anything else there makes the start fail ("Error creating pipe").
int32_t ServerThread(Dispatcher* dispatcher);

// ServerThread that also ends once *stop is set (checked as often as
// IsRunning).  Reads GetPipeName once, at the start.
int32_t ServeUntil(Dispatcher* dispatcher, const std::atomic<bool>* stop);

// Runs ServerThread on a thread of its own named "NamedPipe Server Thread".
// Once Stop (or the destructor) has returned, the thread has ended and never
// touches the dispatcher again, so the dispatcher may go.
class Server {
public:
    Server() = default;
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False when a thread already runs or cannot be started.
    bool Start(Dispatcher* dispatcher);
    // Ends the loop at its next check (within about 0.1 s) and waits for the
    // thread.
    void Stop();
    // ServerThread's result once stopped (0, or -1 after an error).
    int32_t Result() const { return result_.load(); }

private:
    static int32_t Entry(void* argument);
    Dispatcher* dispatcher_ = nullptr;
    Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> result_{0};
};

}  // namespace Kobrinth::NamedPipe
