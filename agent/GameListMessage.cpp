/*
 * Turns the Agent's product list into game resources and a uid list for the manager to report.
 * OnResponse fills `uids` and passes each status path to the manager; GetGameList then hands out a
 * copy.
 */
#include "agent/GameListMessage.h"

#include "agent/AgentJson.h"
#include "agent/AgentManagerImpl.h"
#include "agent/RequestPath.h"
#include "log/Message.h"

namespace Agent {

GameListMessage::GameListMessage(AgentManagerImpl* managerIn) : manager(managerIn) {}

GameListMessage::~GameListMessage() = default;

const char* GameListMessage::GetPath() {
    return "/game";
}

int GameListMessage::GetCompletionKind() {
    return COMPLETION_GAME_LIST;
}

void GameListMessage::Notify(AgentEvents&) {}

std::vector<std::string> GameListMessage::GetGameList() {
    return uids;
}

void GameListMessage::OnResponse(int, ParsedData& reply) {
    // Starts over on each reply, so a product the Agent no longer lists drops out of the list.
    uids.clear();
    for (const json::Object::Member& member : reply.object) {
        const std::string& uid = member.name;
        if (uid == "client")
            continue;
        // A member without a readable link is skipped whole, while one whose link is not an Agent
        // path is still listed.
        std::string link;
        if (!JsonGetLink(reply.object, uid, link))
            continue;
        uids.push_back(uid);
        if (IsAgentPath(link)) {
            manager->SetGameStatusPath(uid, link);
        } else {
            // Only a path on the Agent itself may become a request path:
            // the product keeps the path it has.
            CRVN_LOG(crvn::log::MainSource(), crvn::log::kError)
                << "Malformed Agent reply for " << LoggableText(uid) << ": link \"" << LoggableText(link)
                << "\" is not a path on the Agent";
            manager->GetGameResource(uid);
        }
    }
    state = MESSAGE_NOTIFY;
}

}  // namespace Agent
