/*
 * Turns one product's status reply into changes on its game resource and a set of result flags,
 * then turns those flags into events. OnResponse reads the reply into a scratch record and hands
 * it to the resource with the operation links; OnNotFound puts a default record in place instead.
 * Both begin with no flags and ask for notification only when one was set, so Notify must follow
 * one of them.
 */
#include "agent/GameMessage.h"

#include <vector>

#include "agent/AgentEvents.h"
#include "agent/GameData.h"
#include "agent/GameResource.h"
#include "agent/ReplyReaders.h"
#include "agent/ServerData.h"
#include "json/Elements.h"

namespace Agent {

namespace {

// The reply's "operations": an array of objects whose first member names
// the operation and gives its URI as a string.  Anything else is skipped.
std::vector<OperationLink> ReadOperationLinks(const json::Object& reply) {
    std::vector<OperationLink> links;
    const json::Array* operations = json::FindAs<json::Array>(reply, "operations");
    if (!operations)
        return links;
    for (const json::UnknownElement& element : *operations) {
        const json::Object* operation = json::As<json::Object>(element);
        if (!operation || operation->Empty())
            continue;
        // Only the first member counts, and the Empty test above keeps Begin from being read on an
        // empty object. [{"version": "/a"}, {}, 5] gives the single pair ("version", "/a").
        const json::Object::Member& first = *operation->Begin();
        if (const json::String* uri = json::As<json::String>(first.element))
            links.push_back(OperationLink{first.name, uri->Value()});
    }
    return links;
}

}  // namespace

GameMessage::GameMessage(const Scoped<GameResource>& gameIn) : game(gameIn) {}

GameMessage::~GameMessage() = default;

const char* GameMessage::GetPath() {
    // A member copy keeps the returned pointer valid if the game's status path is replaced later;
    // it lasts until the next GetPath call.
    m_path = game->GetStatusPath();
    return m_path.c_str();
}

int GameMessage::GetCompletionKind() {
    return COMPLETION_NOTIFY;
}

void GameMessage::OnResponse(int, ParsedData& reply) {
    resultFlags = 0;
    // A scratch record: any product the Agent answers for is installed
    // unless the reply says otherwise.
    Scoped<GameData> scratch(new GameData("_TEMPORARY_"));
    Scoped<ServerData> fresh = scratch->server;
    fresh->installed = true;
    ParseServerData(reply.object, *fresh);
    const std::vector<OperationLink> links = ReadOperationLinks(reply.object);

    const bool becameInstalled = game->MarkInstalled(true);
    bool becamePlayable = false;
    // Until a reply has been applied the held record has only default values, so a playable
    // product is no change to report yet.
    if (game->gameData->server->loaded)
        becamePlayable = game->MarkPlayable(fresh->playable);
    if (becamePlayable)
        resultFlags |= GAME_BECAME_PLAYABLE;
    const bool changed = game->UpdateOperations(scratch, links);
    // The two marks were already written into the held record, so UpdateOperations may find no
    // difference left; they have to count here on their own.
    if (becameInstalled || becamePlayable || changed)
        resultFlags |= GAME_DATA_CHANGED;
    if (becameInstalled && game->gameData->server->update_method != Other) {
        Scoped<Operation> version = game->GetOrCreateOperation(OP_VERSION, true);
        version->TriggerPolicy();
    }
    if (game->readyReportPending) {
        resultFlags |= GAME_FIRST_REPORT;
        game->readyReportPending = false;
    }
    state = resultFlags ? MESSAGE_NOTIFY : MESSAGE_DONE;
}

void GameMessage::Notify(AgentEvents& events) {
    const std::string uid = game->GetUid();
    if (resultFlags & GAME_DATA_CHANGED)
        events.OnGameData(uid, game->gameData);
    if (resultFlags & GAME_BECAME_PLAYABLE)
        events.OnPlayableChanged(uid);
    if (resultFlags & GAME_REMOVED)
        events.OnGameRemoved(uid);
    if (resultFlags & GAME_FIRST_REPORT)
        events.OnGameReady(uid);
}

void GameMessage::OnNotFound() {
    resultFlags = 0;
    // Must be read before the swap below, which loses the old mark.
    const bool wasInstalled = game->gameData->server->installed;
    Scoped<ServerData> cleared(new ServerData());
    cleared->loaded = true;
    game->ReplaceServerData(cleared);
    if (game->readyReportPending) {
        resultFlags |= GAME_FIRST_REPORT;
        game->readyReportPending = false;
    }
    if (wasInstalled)
        resultFlags |= GAME_REMOVED;
    state = resultFlags ? MESSAGE_NOTIFY : MESSAGE_DONE;
}

bool GameMessage::ShouldRetry() {
    // The first call makes the count 1 and allows a retry, the second makes it 2 and refuses; no
    // reply resets it.
    ++retries;
    return retries < 2;
}

}  // namespace Agent
