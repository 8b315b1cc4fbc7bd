/*
 * Reads and writes JSON members for the request code. The typed reads hand over to JsonTryGet,
 * while the setters change a ParsedData in two steps that belong together: the list of names
 * first, then the object. The two readers that check a shape themselves, JsonGetLink and
 * JsonFirstMember, return false before touching their outputs when that shape is not met.
 */
#include "agent/AgentJson.h"

#include <algorithm>

#include "agent/JsonTryGet.h"
#include "json/Writer.h"

namespace Agent {
namespace {

// Searches the list before appending, so setting "uid" a second time adds no second entry and the
// name keeps its first position.
void RecordName(ParsedData& data, const std::string& name) {
    if (std::find(data.names.begin(), data.names.end(), name) == data.names.end())
        data.names.push_back(name);
}

}  // namespace

void WriteJson(const json::Object& object, std::string& out) {
    out.clear();
    json::Writer::Write(object, out);
}

bool JsonGet(const json::Object& object, const std::string& name, std::string& out) {
    return JsonTryGet<std::string>(object, name, out);
}
bool JsonGet(const json::Object& object, const std::string& name, bool& out) {
    return JsonTryGet<bool>(object, name, out);
}
bool JsonGet(const json::Object& object, const std::string& name, int32_t& out) {
    return JsonTryGet<int>(object, name, out);
}
bool JsonGet(const json::Object& object, const std::string& name, double& out) {
    return JsonTryGet<double>(object, name, out);
}

void JsonSet(ParsedData& data, const std::string& name, const std::string& value) {
    RecordName(data, name);
    data.object[name] = json::String(value);
}
void JsonSet(ParsedData& data, const std::string& name, bool value) {
    RecordName(data, name);
    data.object[name] = json::Boolean(value);
}
void JsonSet(ParsedData& data, const std::string& name, uint32_t value) {
    RecordName(data, name);
    data.object[name] = json::Number(static_cast<double>(value));
}
// A double holds whole numbers exactly up to 2^53 (9007199254740992); above that the stored value
// may be a rounded neighbour.
void JsonSet(ParsedData& data, const std::string& name, uint64_t value) {
    RecordName(data, name);
    data.object[name] = json::Number(static_cast<double>(value));
}

bool JsonGetLink(const json::Object& object, const std::string& name, std::string& out) {
    const json::Object* linked = json::FindAs<json::Object>(object, name);
    if (!linked)
        return false;
    return JsonTryGet<std::string>(*linked, "link", out);
}

bool JsonFirstMember(const json::Object& object, std::string& name, std::string& value) {
    if (object.Empty())
        return false;
    // Chosen by position, not by name: {"a":"x","b":"y"} gives "a" and "x", and "b" is not looked
    // at.
    const json::Object::Member& first = *object.Begin();
    const json::String* text = json::As<json::String>(first.element);
    if (!text)
        return false;
    name = first.name;
    value = text->Value();
    return true;
}

}  // namespace Agent
