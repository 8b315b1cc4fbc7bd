#pragma once
// Small pieces shared by the concrete Agent operations: taking the poll path
// of a reply, triggering other named policies through the operation's
// policy handler, the completion test of a progress state, and the
// percent-encoding of a uid as one path segment.
//
// Policy thread only (like the operations); nothing here blocks or throws
// (beyond std::bad_alloc).

#include <cstdint>
#include <string>

#include "agent/Operation.h"
#include "agent/ParsedData.h"
#include "agent/PolicyKey.h"

namespace Agent {

// Reads "response_uri" of the reply into the poll URI.  True only when the
// member is a text and a path on the Agent (Operation::SetPollUri; a
// rejected one is logged and the old URI kept).
bool ReadResponseUri(Operation& operation, const ParsedData& reply);

// Makes the named policy of the operation's handler due (nothing without a
// handler or without such a policy).
void TriggerNamedPolicy(Operation& operation, const PolicyKey& key);
// The same for the manager's "games list policy".
void TriggerGamesListPolicy(Operation& operation);

// The text without leading and trailing white space.
std::string TrimText(const std::string& text);

// "state" 1004 or 1200: the install, update or download is complete.
bool IsProgressComplete(int32_t state);

// RFC 3986 percent-encoding of one path segment: the unreserved characters
// (letters, digits, "-", ".", "_", "~") stay, every other byte becomes
// "%XX" (upper-case hex), so "/" and "?" cannot leave the segment.
std::string EncodePathSegment(const std::string& text);

}  // namespace Agent
