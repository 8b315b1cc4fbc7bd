#pragma once
// Agent::GameMessage: the status request of one product (GET on the
// product's status path), the target of its "game data <uid>" policy
// (every 60000 ms).  A reply refreshes the product's record and the poll
// URIs of the operations the Agent lists for it; the message then reports
// what changed: game data, playable, removed (a 404 after the product had
// been installed) and, once per resource, that the product has answered.
//
// Policy thread only; nothing here locks beyond the game resource's
// mutex, blocks or throws for what the Agent sends.

#include <cstdint>
#include <string>

#include "agent/BaseMessage.h"
#include "agent/Scoped.h"

namespace Agent {

class GameResource;

// Result flags of the last reply.
enum GameMessageResult : uint32_t {
    GAME_DATA_CHANGED = 1,
    GAME_BECAME_PLAYABLE = 2,
    GAME_REMOVED = 8,
    GAME_FIRST_REPORT = 16,
};

class GameMessage : public BaseMessage {
public:
    explicit GameMessage(const Scoped<GameResource>& game);
    ~GameMessage() override;

    // The game's status path.
    const char* GetPath() override;
    void OnResponse(int status, ParsedData& reply) override;
    int GetCompletionKind() override;
    // OnGameData, OnPlayableChanged, OnGameRemoved, OnGameReady, by flag.
    void Notify(AgentEvents& events) override;
    // The product is gone: a default record, not installed.
    void OnNotFound() override;
    // One 400/405 retry in the message's whole life.
    bool ShouldRetry() override;

    Scoped<GameResource> game;
    int32_t retries = 0;
    uint32_t resultFlags = 0;

private:
    std::string m_path;
};

}  // namespace Agent
