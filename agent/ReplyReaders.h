#pragma once
// The record readers: fill the Agent client's records from the JSON object
// of an Agent reply, key by key, with the lookups of agent/JsonTryGet.h.  A
// missing member, one of another kind or null keeps the field's default
// (fresh records) or its previous value (records read in place).  They hold
// no state, never throw for what the Agent sends, and run on the policy
// thread.

#include "agent/GameSession.h"
#include "agent/InstallForm.h"
#include "agent/InstallProgressInfo.h"
#include "agent/ServerData.h"
#include "json/Elements.h"

namespace Agent {

// Reads a product reply into a fresh default record.  Always true.
bool ParseServerData(const json::Object& object, ServerData& data);
// Updates the product's current record; true when a field changed.  A key
// that cannot be read leaves its field alone.
bool MergeServerData(const json::Object& object, ServerData& data);
// Copies `error` into `previous_error`, then reads a progress reply in
// place; true when a field changed.
bool ParseInstallProgress(const json::Object& object, InstallProgressInfo& progress);
// Reads the "form" object section by section; false at the first section of
// the wrong form (the sections after it and `finalized` keep their values).
bool ParseInstallForm(const json::Object& form, InstallForm& out);
// One session member of a launch reply; false when "pid" is missing or not
// a number.
bool ParseGameSession(const json::Object& session, GameSession& out);

// Section readers: each resets its section first.
bool ParseEulaInfo(const json::Object& object, InstallForm::EulaInfo& out);
bool ParseTomeInfo(const json::Object& object, InstallForm::TomeInfo& out);
bool ParseGameDirInfo(const json::Object& object, InstallForm::GameDirInfo& out);
bool ParseLanguageInfo(const json::Object& object, InstallForm::LanguageInfo& out);
bool ParseAuthenticationInfo(const json::Object& object, InstallForm::AuthenticationInfo& out);

}  // namespace Agent
