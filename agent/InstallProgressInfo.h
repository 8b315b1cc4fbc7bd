#pragma once
// Agent::InstallProgressInfo: the progress of one install, update or
// background download, re-read in place by every progress reply
// (ParseInstallProgress, agent/ReplyReaders.h).  No lock; see
// agent/ServerData.h.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/RefCounted.h"

namespace Agent {

// Progress state codes the client acts on (1001, 1002, 1003 and 1005 mean
// the transfer is under way).
inline constexpr int32_t kProgressFinished = 1000;          // set by the client when an operation finishes
inline constexpr int32_t kProgressPlayableUpdating = 1002;  // an installed product stays playable
inline constexpr int32_t kProgressComplete = 1004;
inline constexpr int32_t kProgressRefreshData = 1009;
inline constexpr int32_t kProgressPassEnded = 1100;
inline constexpr int32_t kProgressBackgroundComplete = 1200;

class InstallProgressInfo : public Kobrinth::Lock::RefCounted {
public:
    InstallProgressInfo() = default;
    ~InstallProgressInfo() override = default;

    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> error_details;
    double progress = 0;
    double playable_progress = 0;
    int32_t time_playable = 0;
    int32_t time_complete = 0;
    int32_t download_rate = 0;
    int64_t download_remaining = 0;
    std::string error_message;
    std::vector<double> thresholds;
    bool paused = false;
    bool update_applied = false;
    bool critical_update = false;
    int64_t size = 0;
    std::vector<int64_t> download_total;
    std::vector<int64_t> download_current;
    std::vector<int64_t> update_total;
    std::vector<int64_t> update_current;
    // `error` before the latest reading.
    int32_t previous_error = 0;
};

}  // namespace Agent
