#pragma once
// Agent::ParsedData: a parsed reply (or request body) as the Agent client
// handles it: the JSON object and the names of its members in order.
// Filled by Agent::AgentServer::ParseReply; Agent::JsonSet (agent/AgentJson.h)
// records a new name before it sets the member.

#include <string>
#include <vector>

#include "json/Elements.h"

namespace Agent {

struct ParsedData {
    json::Object object;
    std::vector<std::string> names;

    void Clear() {
        object = json::Object();
        names.clear();
    }
    // Rebuilds `names` from the object's members.
    void RebuildNames() {
        names.clear();
        for (const json::Object::Member& member : object)
            names.push_back(member.name);
    }
};

}  // namespace Agent
