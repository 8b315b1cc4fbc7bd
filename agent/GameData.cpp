#include "agent/GameData.h"

#include "core/String.h"

namespace Agent {

GameData::GameData(const std::string& uid)
    : key(MakePolicyKey(uid)), server(new ServerData()), request(new LocalRequestInfo()) {}

PolicyKey GameData::MakePolicyKey(const std::string& uid) {
    char name[1024];
    Kobrinth::String::Printf(name, sizeof(name), "game data %s", uid.c_str());
    return PolicyKey(name);
}

bool GameData::UpdateServerData(const Scoped<ServerData>& fresh) {
    bool changed = false;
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
