#pragma once
// Agent::GameData: one product's data for as long as its game resource
// exists: the key of its data policy, the latest reported state and the
// client's install-form answers.  Changed only on the policy thread.

#include <string>

#include "agent/LocalRequestInfo.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "agent/ServerData.h"
#include "core/RefCounted.h"

namespace Agent {

class GameData : public Kobrinth::Lock::RefCounted {
public:
    // `server` and `request` start as fresh default records.
    explicit GameData(const std::string& uid);
    ~GameData() override = default;

    // "game data %s" of the uid, whole however long the uid is.
    static PolicyKey MakePolicyKey(const std::string& uid);

    // Takes `fresh` (shared, not copied) when it differs from the held
    // record; marks whichever record is held as loaded.  True when they
    // differed.
    bool UpdateServerData(const Scoped<ServerData>& fresh);
    // Write the held record in place; true when the value changed.
    bool SetPlayable(bool playable);
    bool SetInstalled(bool installed);

    PolicyKey key;
    Scoped<ServerData> server;         // never null
    Scoped<LocalRequestInfo> request;  // never null
};

}  // namespace Agent
