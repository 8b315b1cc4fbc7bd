/*
 * Helpers through which concrete operations take over reply data, wake other policies and prepare
 * text for request paths. They keep no state of their own: results go into the operation passed
 * in, to its policy handler, or back to the caller.
 */
#include "agent/OperationHelpers.h"

#include "agent/AgentManagerImpl.h"
#include "agent/JsonTryGet.h"
#include "agent/InstallProgressInfo.h"

namespace Agent {

// False covers both a missing member and a rejected path, and in either case the operation goes on
// with its previous poll URI.
bool ReadResponseUri(Operation& operation, const ParsedData& reply) {
    std::string uri;
    if (!JsonTryGet<std::string>(reply.object, "response_uri", uri))
        return false;
    return operation.SetPollUri(uri);
}

void TriggerNamedPolicy(Operation& operation, const PolicyKey& key) {
    if (operation.policyHandler)
        operation.policyHandler->TriggerNow(key);
}

void TriggerGamesListPolicy(Operation& operation) {
    TriggerNamedPolicy(operation, PolicyKey(kGamesListPolicy));
}

std::string TrimText(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool IsProgressComplete(int32_t state) {
    return state == kProgressComplete || state == kProgressBackgroundComplete;
}

std::string EncodePathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative, and shifting them would index
        // kHex out of range.
        const unsigned char u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            // "/" is 0x2F, so its halves 2 and 15 give "%2F". "%" is encoded too, so text that is
            // already encoded must not be passed in again.
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

}  // namespace Agent
