#pragma once
// Agent::GameSession: one launch of a product, as requested and as the Agent
// reports it back (ParseGameSession, agent/ReplyReaders.h).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/RefCounted.h"

namespace Agent {

class GameSession : public Kobrinth::Lock::RefCounted {
public:
    GameSession() = default;
    GameSession(std::vector<std::string> arguments, bool run64bitIn)
        : run64bit(run64bitIn), launch_arguments(std::move(arguments)) {}
    ~GameSession() override = default;

    int32_t pid = 0;
    bool run64bit = false;
    std::string launch_path;
    std::vector<std::string> launch_arguments;
};

}  // namespace Agent
