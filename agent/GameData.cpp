/*
 * Holds one product's records and reports whether each write altered them, so that callers can
 * tell news from a repeated value.
 */
#include "agent/GameData.h"

namespace Agent {

GameData::GameData(const std::string& uid)
    : key(MakePolicyKey(uid)), server(new ServerData()), request(new LocalRequestInfo()) {}

PolicyKey GameData::MakePolicyKey(const std::string& uid) {
    return PolicyKey("game data " + uid);
}

bool GameData::UpdateServerData(const Scoped<ServerData>& fresh) {
    bool changed = false;
    // A null or equal `fresh` leaves the held record in place; otherwise the handle is swapped and
    // the old record is not written to.
    if (fresh && !(*server == *fresh)) {
        server = fresh;
        changed = true;
    }
    server->loaded = true;
    return changed;
}

bool GameData::SetPlayable(bool playable) {
    if (server->playable == playable)
        return false;
    server->playable = playable;
    return true;
}

bool GameData::SetInstalled(bool installed) {
    if (server->installed == installed)
        return false;
    server->installed = installed;
    return true;
}

}  // namespace Agent
