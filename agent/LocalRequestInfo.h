#pragma once
// Agent::LocalRequestInfo: the client's answers to one product's install
// form.  Written to a request body by WriteLocalRequestInfo
// (agent/RequestBodies.h).  No lock; see agent/ServerData.h.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/InstallType.h"
#include "core/RefCounted.h"

namespace Agent {

class LocalRequestInfo : public Kobrinth::Lock::RefCounted {
public:
    LocalRequestInfo() = default;
    ~LocalRequestInfo() override = default;

    std::string game_dir;
    int32_t expansion_level = 0;  // kept, never sent
    std::string primary_language;
    std::string selected_locale_audio;
    std::string selected_locale;
    std::string shortcut;
    std::vector<std::string> languages;
    std::string authentication_key;
    bool eula = false;
    bool finalized = false;
    InstallType install_source = Torrent;
    std::string media_path;  // tome path for Disk, torrent for Torrent
};

}  // namespace Agent
