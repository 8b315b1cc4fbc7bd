#pragma once
// The small JSON helpers of the request code, over Agent::ParsedData and
// json::Object.  The typed member lookups themselves are agent/JsonTryGet.h.
// Nothing here blocks; nothing throws for what the Agent sends.

#include <cstdint>
#include <string>

#include "agent/ParsedData.h"
#include "json/Elements.h"

namespace Agent {

// The object written by json::Writer (depth 0) into `out`, emptied first.
void WriteJson(const json::Object& object, std::string& out);

// Thin forwarding lookups (see JsonTryGet).
bool JsonGet(const json::Object& object, const std::string& name, std::string& out);
bool JsonGet(const json::Object& object, const std::string& name, bool& out);
bool JsonGet(const json::Object& object, const std::string& name, int32_t& out);
bool JsonGet(const json::Object& object, const std::string& name, double& out);

// Sets a member (replacing in place or appending), recording a new name in
// `data.names` first.
void JsonSet(ParsedData& data, const std::string& name, const std::string& value);
void JsonSet(ParsedData& data, const std::string& name, bool value);
void JsonSet(ParsedData& data, const std::string& name, uint32_t value);
void JsonSet(ParsedData& data, const std::string& name, uint64_t value);

// The member `name` must be an object; its string member "link" is the answer.
bool JsonGetLink(const json::Object& object, const std::string& name, std::string& out);
// False for an empty object or when the first member is not a string; else
// that member's name and text.
bool JsonFirstMember(const json::Object& object, std::string& name, std::string& value);

}  // namespace Agent
