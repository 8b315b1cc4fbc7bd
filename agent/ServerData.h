#pragma once
// Agent::ServerData: the state of one product as the Agent last reported it.
// A plain record with defaults; the JSON form is read by the reply readers
// (agent/ReplyReaders.h).  Carries no lock: the policy thread fills it,
// everyone else treats it as read-only.

#include <cstdint>
#include <string>
#include <vector>

#include "core/RefCounted.h"

namespace Agent {

enum UpdateMethod : int32_t {
    PatchOnDemand = 0,  // reply text "patch on demand"
    ClientUpdate = 1,   // reply text "client update"
    Other = 2,          // absent or any other text
};

class ServerData : public Kobrinth::Lock::RefCounted {
public:
    ServerData() = default;
    ~ServerData() override = default;

    bool installed = false;
    bool playable = false;
    bool download_complete = false;
    bool patch_application_complete = false;
    bool background_download_complete = false;
    bool background_download_available = false;
    bool needs_rebase = false;
    UpdateMethod update_method = Other;
    double update_progress = 0;
    std::string install_dir;
    std::string local_version = "0.0.0.0";
    std::string current_version = "0.0.0.0";
    bool supports_multibox = false;
    std::string selected_locale;
    std::vector<std::string> display_locales;
    std::vector<std::string> installed_locales;
    int64_t last_played = 0;
    // A reply has been applied since the record was made or last registered.
    bool loaded = false;

    // Every field but `loaded`; a NaN progress is never equal.
    bool operator==(const ServerData& other) const;
    bool operator!=(const ServerData& other) const { return !(*this == other); }
};

}  // namespace Agent
