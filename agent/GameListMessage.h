#pragma once
// Agent::GameListMessage: asks the Agent which products it knows (GET
// "/game"), the target of the manager's "games list policy" (every
// 300000 ms).  Each member of the reply is a product, named by its uid,
// whose object holds the string "link", the product's status path.  The
// reply makes a resource for every new product, sets the status paths, and
// the uid list goes out as AgentEvents::OnGameList (also when empty).
//
// Policy thread only; nothing here blocks or throws for what the Agent
// sends.

#include <string>
#include <vector>

#include "agent/BaseMessage.h"

namespace Agent {

class AgentManagerImpl;

class GameListMessage : public BaseMessage {
public:
    // The manager outlives its policies and so this message.
    explicit GameListMessage(AgentManagerImpl* manager);
    ~GameListMessage() override;

    // "/game".
    const char* GetPath() override;
    void OnResponse(int status, ParsedData& reply) override;
    // COMPLETION_GAME_LIST.
    int GetCompletionKind() override;
    // Nothing: the manager reports the list.
    void Notify(AgentEvents& events) override;
    std::vector<std::string> GetGameList() override;

    std::vector<std::string> uids;
    AgentManagerImpl* manager;
};

}  // namespace Agent
