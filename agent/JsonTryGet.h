#pragma once
// Typed lookups of one member of a json::Object, as the Agent client reads
// every reply: find the first member of exactly that name; when it is there
// and of the expected kind, convert and store it and answer true; otherwise
// answer false and leave the destination alone (null counts as another
// kind).  The object is never changed and nothing throws for what the Agent
// sends: kinds are tested with a const cast visitor before any cast.
//
// Integers are JSON numbers truncated toward zero; a number beyond the
// destination's range is clamped to its nearest bound (NaN gives 0).
//
// Lists: the destination is emptied, then every element of the wanted kind
// appended; true when the array is empty or at least one element matched.
// String maps (ParseStringMap): emptied, then members taken in order up to
// the first that is not a string; true only when all were strings.
// The install-form sections differ: a missing member resets the section to
// its defaults and answers true.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/GameSession.h"
#include "agent/InstallForm.h"
#include "json/Elements.h"

namespace Agent {

template <typename T>
bool JsonTryGet(const json::Object& object, const std::string& name, T& out);

template <>
bool JsonTryGet<std::string>(const json::Object&, const std::string&, std::string&);
template <>
bool JsonTryGet<bool>(const json::Object&, const std::string&, bool&);
template <>
bool JsonTryGet<int>(const json::Object&, const std::string&, int&);
template <>
bool JsonTryGet<long long>(const json::Object&, const std::string&, long long&);
template <>
bool JsonTryGet<double>(const json::Object&, const std::string&, double&);
template <>
bool JsonTryGet<std::vector<std::string>>(const json::Object&, const std::string&, std::vector<std::string>&);
template <>
bool JsonTryGet<std::vector<double>>(const json::Object&, const std::string&, std::vector<double>&);
template <>
bool JsonTryGet<std::vector<long long>>(const json::Object&, const std::string&, std::vector<long long>&);
template <>
bool JsonTryGet<std::map<std::string, std::string>>(const json::Object&, const std::string&,
                                                    std::map<std::string, std::string>&);
template <>
bool JsonTryGet<InstallForm>(const json::Object&, const std::string&, InstallForm&);
template <>
bool JsonTryGet<GameSession>(const json::Object&, const std::string&, GameSession&);
template <>
bool JsonTryGet<InstallForm::EulaInfo>(const json::Object&, const std::string&, InstallForm::EulaInfo&);
template <>
bool JsonTryGet<InstallForm::TomeInfo>(const json::Object&, const std::string&, InstallForm::TomeInfo&);
template <>
bool JsonTryGet<InstallForm::GameDirInfo>(const json::Object&, const std::string&, InstallForm::GameDirInfo&);
template <>
bool JsonTryGet<InstallForm::LanguageInfo>(const json::Object&, const std::string&, InstallForm::LanguageInfo&);
template <>
bool JsonTryGet<InstallForm::AuthenticationInfo>(const json::Object&, const std::string&,
                                                 InstallForm::AuthenticationInfo&);

// The 64-bit forms for callers that hold int64_t fields (long long and
// int64_t are distinct types on this platform).
bool JsonTryGetInt64(const json::Object& object, const std::string& name, int64_t& out);
bool JsonTryGetInt64List(const json::Object& object, const std::string& name, std::vector<int64_t>& out);

// Fills `out` from the members of `object` (see above); true when every
// member was a string.
bool ParseStringMap(const json::Object& object, std::map<std::string, std::string>& out);

// Sets the member `name` to a boolean: an existing member keeps its place,
// a new one goes to the end.
template <typename T>
void JsonSet(json::Object& object, const std::string& name, const T& value);
template <>
void JsonSet<bool>(json::Object&, const std::string&, const bool&);

// Stores `value` when it differs from `destination`; true when it did.
// Texts, lists and maps compare element by element; doubles numerically.
template <typename T>
bool AssignIfChanged(T& destination, const T& value) {
    if (destination == value)
        return false;
    destination = value;
    return true;
}

}  // namespace Agent
