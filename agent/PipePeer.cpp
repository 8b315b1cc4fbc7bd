/*
 * Decides whether the process at the other end of a local socket or TCP connection runs under an
 * accepted user id. The three checks differ in how they find the owner, then share one comparison.
 * An owner that cannot be determined gives Unreachable, never a pass.
 */
#include "agent/PipePeer.h"

// SO_PEERCRED and struct ucred: the kernel's record of the listening peer.
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/LocalSocket.h"
#include "platform/SocketOwner.h"

namespace Agent {

// With own uid 1000, peers 1000 and 0 pass and 1001 does not.
bool IsPipePeerUidTrusted(uint32_t peerUid, uint32_t ownUid) {
    return peerUid == ownUid || peerUid == 0;
}

PipePeer CheckPipePeer(const std::string& path, uint32_t ownUid) {
    int error = 0;
    const int fd = Kobrinth::Platform::LocalSocketCreate(&error);
    if (fd < 0)
        return PipePeer::Unreachable;
    // A listener whose queue is full would hold a blocking connect: the
    // send time-out bounds a local connect.
    struct timeval limit {};
    limit.tv_sec = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (!Kobrinth::Platform::LocalSocketConnect(fd, path.c_str(), &error)) {
        Kobrinth::Platform::LocalSocketClose(fd);
        return PipePeer::Unreachable;
    }
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    // Both tests matter because the structure starts zeroed: after a failed or short read its uid
    // would still be 0 and would pass as root. For a connecting socket the kernel reports the
    // credentials in effect when the peer called listen.
    const bool read = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof(credentials);
    Kobrinth::Platform::LocalSocketClose(fd);
    if (!read)
        return PipePeer::Unreachable;
    return IsPipePeerUidTrusted(static_cast<uint32_t>(credentials.uid), ownUid) ? PipePeer::Trusted
                                                                                : PipePeer::Untrusted;
}

PipePeer CheckTcpPeer(uint16_t port, uint32_t ownUid) {
    uint32_t owner = 0;
    if (!Kobrinth::Platform::FindLoopbackServiceOwner(port, &owner))
        return PipePeer::Unreachable;
    return IsPipePeerUidTrusted(owner, ownUid) ? PipePeer::Trusted : PipePeer::Untrusted;
}

PipePeer CheckTcpConnection(const std::string& agentAddress, uint16_t agentPort, const std::string& ownAddress,
                            uint16_t ownPort, uint32_t ownUid, uint32_t* ownerUid) {
    uint32_t owner = 0;
    if (!Kobrinth::Platform::FindTcpOwner({agentAddress, agentPort}, {ownAddress, ownPort}, &owner))
        return PipePeer::Unreachable;
    // Filled for accepted and refused owners alike, so the caller can report who it was; left
    // untouched when no owner was found.
    if (ownerUid)
        *ownerUid = owner;
    return IsPipePeerUidTrusted(owner, ownUid) ? PipePeer::Trusted : PipePeer::Untrusted;
}

}  // namespace Agent
