#pragma once
// Who listens on a pipe name.  Anybody who can create the socket file can
// pose as the Agent on its pipe and would then receive our token; so a pipe
// is used only when the process listening on it runs as our user or as root.
//
// CheckPipePeer connects once, reads the listener's credentials from the
// kernel (SO_PEERCRED) and closes again; it blocks only for the local
// connect (at most about a second).  Errors come back as the result.
// The HTTP transport is held to the same rule (CheckTcpPeer).

#include <cstdint>
#include <string>

namespace Agent {

enum class PipePeer : int32_t {
    Trusted = 0,      // the listener runs as `ownUid` or root
    Untrusted = 1,    // somebody else listens there
    Unreachable = 2,  // nobody listens, or the credentials cannot be read
};

bool IsPipePeerUidTrusted(uint32_t peerUid, uint32_t ownUid);
PipePeer CheckPipePeer(const std::string& path, uint32_t ownUid);

// The same for the Agent's HTTP port on 127.0.0.1: anybody may listen on a
// loopback port, so the owner of the socket that takes a connection there
// (the kernel's socket tables) must be `ownUid` or root.  Unreachable also
// when the owner cannot be read.
PipePeer CheckTcpPeer(uint16_t port, uint32_t ownUid);
// The check of one connection the HTTP transport made (the Agent's end and
// ours), before its request goes out.
PipePeer CheckTcpConnection(const std::string& agentAddress, uint16_t agentPort, const std::string& ownAddress,
                            uint16_t ownPort, uint32_t ownUid, uint32_t* ownerUid);

}  // namespace Agent
