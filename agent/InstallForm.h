#pragma once
// Agent::InstallForm: the form the Agent asks the client to fill before an
// install: five sections and a flag.  Read by ParseInstallForm
// (agent/ReplyReaders.h).  No lock; see agent/ServerData.h.

#include <cstdint>
#include <string>
#include <vector>

#include "core/RefCounted.h"

namespace Agent {

class InstallForm : public Kobrinth::Lock::RefCounted {
public:
    struct GameDirInfo {
        int32_t error = 0;
        int32_t warning = 0;
        std::string default_dir;
        std::string dirname;
        int64_t required_space = 0;
        bool replace_install = false;
        std::string game_dir;
    };
    struct AuthenticationInfo {
        std::vector<std::string> url;
        std::string authentication_key;
        int32_t error = 0;
    };
    struct TomeInfo {
        std::string tome_path;
        std::string tome_dir;
        std::string tome_torrent;
        int32_t error = 0;
    };
    struct LanguageInfo {
        std::vector<std::string> default_languages;
        std::vector<std::string> list;
        std::vector<std::string> language;
        int32_t error = 0;
    };
    struct EulaInfo {
        std::string url;
        bool eula = false;
        int32_t error = 0;
    };

    InstallForm() = default;
    ~InstallForm() override = default;

    GameDirInfo game_dir;
    AuthenticationInfo authentication_key;
    TomeInfo tome_path;
    LanguageInfo language;
    EulaInfo eula;
    bool finalized = false;
};

}  // namespace Agent
