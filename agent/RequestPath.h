#pragma once
// Paths that the Agent hands out for later requests (an operation's
// "response_uri", a game's "link", the URIs of a game's "operations"
// list) go into the request line of a request to the Agent itself.  Only a
// plain path on the Agent is accepted, so a reply can never turn a request
// to another host, scheme or port, split the request line or smuggle a
// fragment: it must start with "/", must not start with "//", and must hold
// no control character, blank, backslash or "#".
//
// Pure functions; nothing blocks, throws or keeps state.

#include <string>

namespace Agent {

// True when `path` is a path on the Agent as described above.
bool IsAgentPath(const std::string& path);

// A form of an untrusted text that is safe in a log line: control
// characters as "\xNN", cut to `maxLength` characters with "..." appended.
std::string LoggableText(const std::string& text, size_t maxLength = 200);

}  // namespace Agent
