/*
 * Copies members of a parsed JSON object into typed C++ variables, with one specialization for
 * each destination type. Scalars are looked up, checked for kind and only then stored, so a
 * caller's default survives a failed lookup. Lists share TryGetList and install-form sections
 * share TryGetSection, while whole objects are passed on to their Parse functions. What a false
 * result leaves in the destination therefore depends on the type, and callers that ignore the
 * result rely on that.
 */
#include "agent/JsonTryGet.h"

#include "agent/ReplyReaders.h"
#include "json/NumberCast.h"

namespace Agent {
namespace {

using json::UnknownElement;

// T is the stored type and K the JSON kind accepted; elements of another kind are skipped without
// failing the list. For strings, ["a", 1, "b"] gives {"a", "b"} and true, [] gives an empty list
// and true, and [1, 2] gives an empty list and false. So false can mean an untouched destination
// (no such array) or an emptied one.
template <typename T, typename K, typename Convert>
bool TryGetList(const json::Object& object, const std::string& name, std::vector<T>& out, Convert convert) {
    const json::Array* array = json::FindAs<json::Array>(object, name);
    if (!array)
        return false;
    out.clear();
    for (const UnknownElement& element : *array) {
        if (const K* value = json::As<K>(element))
            out.push_back(convert(*value));
    }
    return array->Empty() || !out.empty();
}

// Section getters: missing resets to defaults and succeeds; another kind
// fails and leaves the section alone; an object runs the section's reader.
template <typename Section>
bool TryGetSection(const json::Object& object, const std::string& name, Section& out,
                   bool (*reader)(const json::Object&, Section&)) {
    // Find is used instead of FindAs because FindAs gives null both for a missing member and for
    // one of another kind, and here the first succeeds while the second fails. A null member
    // counts as another kind, so it does not reset the section.
    const auto member = object.Find(name);
    if (member == object.End()) {
        out = Section();
        return true;
    }
    const json::Object* section = json::As<json::Object>(member->element);
    if (!section)
        return false;
    // The section is handed over without a reset, so whether values from an earlier form survive
    // is up to the reader.
    return reader(*section, out);
}

}  // namespace

template <>
bool JsonTryGet<std::string>(const json::Object& object, const std::string& name, std::string& out) {
    const json::String* value = json::FindAs<json::String>(object, name);
    if (!value)
        return false;
    out = value->Value();
    return true;
}

template <>
bool JsonTryGet<bool>(const json::Object& object, const std::string& name, bool& out) {
    const json::Boolean* value = json::FindAs<json::Boolean>(object, name);
    if (!value)
        return false;
    out = value->Value();
    return true;
}

// The fraction is dropped and the range clamped: 3.9 gives 3, -3.9 gives -3, and 3000000000 gives
// 2147483647.
template <>
bool JsonTryGet<int>(const json::Object& object, const std::string& name, int& out) {
    const json::Number* value = json::FindAs<json::Number>(object, name);
    if (!value)
        return false;
    out = json::NumberToInteger<int32_t>(value->Value());
    return true;
}

// Clamps at the 64-bit bounds, so 3000000000 arrives intact here where the int form would cut it
// down; byte counts need this one.
template <>
bool JsonTryGet<long long>(const json::Object& object, const std::string& name, long long& out) {
    const json::Number* value = json::FindAs<json::Number>(object, name);
    if (!value)
        return false;
    out = json::NumberToInteger<long long>(value->Value());
    return true;
}

template <>
bool JsonTryGet<double>(const json::Object& object, const std::string& name, double& out) {
    const json::Number* value = json::FindAs<json::Number>(object, name);
    if (!value)
        return false;
    out = value->Value();
    return true;
}

template <>
bool JsonTryGet<std::vector<std::string>>(const json::Object& object, const std::string& name,
                                          std::vector<std::string>& out) {
    return TryGetList<std::string, json::String>(object, name, out, [](const json::String& s) { return s.Value(); });
}

template <>
bool JsonTryGet<std::vector<double>>(const json::Object& object, const std::string& name, std::vector<double>& out) {
    return TryGetList<double, json::Number>(object, name, out, [](const json::Number& n) { return n.Value(); });
}

template <>
bool JsonTryGet<std::vector<long long>>(const json::Object& object, const std::string& name,
                                        std::vector<long long>& out) {
    return TryGetList<long long, json::Number>(
        object, name, out, [](const json::Number& n) { return json::NumberToInteger<long long>(n.Value()); });
}

// The value passes through a local because an int64_t cannot bind to a long long reference where
// the two are distinct types. The destination is written only on success.
bool JsonTryGetInt64(const json::Object& object, const std::string& name, int64_t& out) {
    long long value = 0;
    if (!JsonTryGet<long long>(object, name, value))
        return false;
    out = static_cast<int64_t>(value);
    return true;
}

// Fills the destination directly, since a vector of one integer type cannot be cast to a vector of
// another.
bool JsonTryGetInt64List(const json::Object& object, const std::string& name, std::vector<int64_t>& out) {
    return TryGetList<int64_t, json::Number>(
        object, name, out, [](const json::Number& n) { return json::NumberToInteger<int64_t>(n.Value()); });
}

// Stops at the first member that is not a string and keeps what it has read: {"a": "1", "b": 2,
// "c": "3"} leaves only "a" and returns false. An empty object gives an empty map and true. Should
// a name repeat, the later text wins.
bool ParseStringMap(const json::Object& object, std::map<std::string, std::string>& out) {
    out.clear();
    for (const json::Object::Member& member : object) {
        const json::String* value = json::As<json::String>(member.element);
        if (!value)
            return false;
        out[member.name] = value->Value();
    }
    return true;
}

template <>
bool JsonTryGet<std::map<std::string, std::string>>(const json::Object& object, const std::string& name,
                                                    std::map<std::string, std::string>& out) {
    const json::Object* map = json::FindAs<json::Object>(object, name);
    if (!map)
        return false;
    return ParseStringMap(*map, out);
}

// Unlike the sections inside it, a missing form is a failure and leaves the previous form as it
// was.
template <>
bool JsonTryGet<InstallForm>(const json::Object& object, const std::string& name, InstallForm& out) {
    const json::Object* form = json::FindAs<json::Object>(object, name);
    if (!form)
        return false;
    return ParseInstallForm(*form, out);
}

template <>
bool JsonTryGet<GameSession>(const json::Object& object, const std::string& name, GameSession& out) {
    const json::Object* session = json::FindAs<json::Object>(object, name);
    if (!session)
        return false;
    return ParseGameSession(*session, out);
}

// This and the four specializations below differ only in the reader they pass, whose second
// parameter must match the section type.
template <>
bool JsonTryGet<InstallForm::EulaInfo>(const json::Object& object, const std::string& name,
                                       InstallForm::EulaInfo& out) {
    return TryGetSection(object, name, out, &ParseEulaInfo);
}

template <>
bool JsonTryGet<InstallForm::TomeInfo>(const json::Object& object, const std::string& name,
                                       InstallForm::TomeInfo& out) {
    return TryGetSection(object, name, out, &ParseTomeInfo);
}

template <>
bool JsonTryGet<InstallForm::GameDirInfo>(const json::Object& object, const std::string& name,
                                          InstallForm::GameDirInfo& out) {
    return TryGetSection(object, name, out, &ParseGameDirInfo);
}

template <>
bool JsonTryGet<InstallForm::LanguageInfo>(const json::Object& object, const std::string& name,
                                           InstallForm::LanguageInfo& out) {
    return TryGetSection(object, name, out, &ParseLanguageInfo);
}

template <>
bool JsonTryGet<InstallForm::AuthenticationInfo>(const json::Object& object, const std::string& name,
                                                 InstallForm::AuthenticationInfo& out) {
    return TryGetSection(object, name, out, &ParseAuthenticationInfo);
}

template <>
void JsonSet<bool>(json::Object& object, const std::string& name, const bool& value) {
    object[name] = json::Boolean(value);
}

}  // namespace Agent
