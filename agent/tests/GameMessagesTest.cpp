// The game list (GET "/game") and the per-product status request: which
// members of a list count, the events of first and later product replies,
// a 404 after the product was installed, the operations the Agent lists for
// a product, the version check made due by a fresh install, and the one
// 400/405 retry of a status request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/GameListMessage.h"
#include "agent/GameMessage.h"
#include "agent/GameResource.h"
#include "agent/InstallOperation.h"
#include "agent/tests/GameTestSupport.h"

namespace {

using Agent::Scoped;
using gametest::Events;
using gametest::GameRig;

class GameMessagesTest : public ::testing::Test {
protected:
    // Runs the games list message once over the next scripted answer.
    void RunList(const std::string& body) {
        rig.Answer(200, body);
        Scoped<Agent::BaseMessage> list(new Agent::GameListMessage(&rig.manager));
        rig.manager.RunTarget(list.get());
    }
    // The product's resource with its own policies; the version check is
    // left aside (it is not due), so only the status request runs.
    Scoped<Agent::GameResource> Game(const std::string& uid) {
        Scoped<Agent::GameResource> game = rig.manager.GetGameResource(uid);
        VersionPolicy(game)->triggered = false;
        return game;
    }
    Scoped<Agent::Policy> VersionPolicy(const Scoped<Agent::GameResource>& game) {
        return rig.Handler().Get(game->FindOperation(Agent::OP_VERSION)->MakePolicyKey());
    }
    void Reply(const Scoped<Agent::GameResource>& game, int status, const std::string& body = "{}") {
        rig.Answer(status, body);
        rig.Run(game->GetGameDataKey());
    }

    GameRig rig;
};

TEST_F(GameMessagesTest, ListKeepsMembersWithALinkAndSkipsTheClient) {
    RunList(R"({"corvane": {"link": "/game/corvane"}, "client": {"link": "/game/client"},
                "gamex": {"name": "no link"}, "gamey": 5, "gamez": {"link": 7}})");
    // Only the desktop application is listed: nothing to wait for.
    EXPECT_EQ(rig.manager.Take(), (Events{"GameList corvane", "GamesReady"}));
    ASSERT_TRUE(rig.manager.FindGameResource("corvane"));
    EXPECT_EQ(rig.manager.FindGameResource("corvane")->GetStatusPath(), "/game/corvane");
    for (const char* uid : {"client", "gamex", "gamey", "gamez"})
        EXPECT_FALSE(rig.manager.FindGameResource(uid)) << uid;
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/game");
}

TEST_F(GameMessagesTest, LinksBecomeStatusPathsOnlyWhenTheyArePathsOnTheAgent) {
    RunList(R"({"gamea": {"link": "/game/gamea/status"}, "gameb": {"link": "http://elsewhere/x"},
                "gamec": {"link": "//elsewhere/x"}})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameList gamea gameb gamec"}));
    EXPECT_EQ(rig.manager.FindGameResource("gamea")->GetStatusPath(), "/game/gamea/status");
    // Listed, so tracked, but their status requests keep the path they had.
    EXPECT_EQ(rig.manager.FindGameResource("gameb")->GetStatusPath(), "/game/gameb");
    EXPECT_EQ(rig.manager.FindGameResource("gamec")->GetStatusPath(), "/game/gamec");
}

TEST_F(GameMessagesTest, EmptyListIsReportedAndReadyAtOnce) {
    RunList("{}");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameList", "GamesReady"}));
}

TEST_F(GameMessagesTest, GamesReadyOnceAfterEveryListedGameAnswered) {
    RunList(R"({"corvane": {"link": "/game/corvane"}, "gamea": {"link": "/game/gamea"},
                "gameb": {"link": "/game/gameb"}})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameList corvane gamea gameb"}));
    Scoped<Agent::GameResource> a = Game("gamea");
    Scoped<Agent::GameResource> b = Game("gameb");
    Reply(a, 200, R"({"installed": true})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamea", "GameReady gamea"}));
    Reply(b, 404);
    EXPECT_EQ(rig.manager.Take(), (Events{"GameReady gameb", "GamesReady"}));
    // A later list and later first answers report nothing more.
    RunList(R"({"gamec": {"link": "/game/gamec"}})");
    Reply(Game("gamec"), 404);
    EXPECT_EQ(rig.manager.Take(), (Events{"GameList gamec", "GameReady gamec"}));
}

TEST_F(GameMessagesTest, FirstReplyGivesDataAndReadyButNoPlayableChange) {
    Scoped<Agent::GameResource> game = Game("gamex");
    Reply(game, 200, R"({"installed": true, "playable": true, "local_version": "1.0.0.0"})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex", "GameReady gamex"}));
    EXPECT_TRUE(game->gameData->server->loaded);
    EXPECT_EQ(game->gameData->server->local_version, "1.0.0.0");

    // The same state again: nothing to report.
    Reply(game, 200, R"({"installed": true, "playable": true, "local_version": "1.0.0.0"})");
    EXPECT_TRUE(rig.manager.Take().empty());
    // true -> false raises none of the playable events.
    Reply(game, 200, R"({"installed": true, "playable": false, "local_version": "1.0.0.0"})");
    EXPECT_EQ(rig.manager.Take(), (Events{}));
    // false -> true does.
    Reply(game, 200, R"({"installed": true, "playable": true, "local_version": "1.0.0.0"})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex", "PlayableChanged gamex"}));
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/game/gamex");
    }
}

TEST_F(GameMessagesTest, NotFoundAfterInstalledGivesGameRemovedOnce) {
    Scoped<Agent::GameResource> game = Game("gamex");
    Reply(game, 200, R"({"installed": true, "local_version": "2.0.0.0"})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex", "GameReady gamex"}));
    Reply(game, 404);
    EXPECT_EQ(rig.manager.Take(), (Events{"GameRemoved gamex"}));
    EXPECT_FALSE(game->gameData->server->installed);
    EXPECT_TRUE(game->gameData->server->loaded);
    EXPECT_EQ(game->gameData->server->local_version, "0.0.0.0");
    Reply(game, 404);
    EXPECT_TRUE(rig.manager.Take().empty());
}

TEST_F(GameMessagesTest, FirstAnswerA404ReportsReadyButNotRemoved) {
    Scoped<Agent::GameResource> game = Game("gamex");
    Reply(game, 404);
    EXPECT_EQ(rig.manager.Take(), (Events{"GameReady gamex"}));
}

TEST_F(GameMessagesTest, OperationsListedByTheAgentAreAttached) {
    Scoped<Agent::GameResource> game = Game("gamex");
    const std::string reply = R"({"installed": true, "operations": [
        {"install": "/install/gamex/7"}, {"repair": "/repair/gamex/1"}, {"move": "/move/gamex"},
        {"frobnicate": "/frob/1"}, 5, {"uninstall": 9}, {}, {"backfill": "http://elsewhere/b"}]})";
    Reply(game, 200, reply);
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex", "GameReady gamex"}));
    Scoped<Agent::Operation> install = game->FindOperation(Agent::OP_UPDATE);
    ASSERT_TRUE(install);
    EXPECT_TRUE(dynamic_cast<Agent::InstallOperation*>(install.get()));
    EXPECT_EQ(install->phase, Agent::PHASE_POLL);  // the Agent runs it: its first run polls the URI
    EXPECT_EQ(install->GetPollUri(), "/install/gamex/7");
    Scoped<Agent::Policy> policy = rig.Handler().Get(install->MakePolicyKey());
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->triggered);
    EXPECT_FALSE(game->FindOperation(Agent::OP_UNINSTALL));  // not a text
    // A URI that is not a path on the Agent is refused; the operation is made.
    Scoped<Agent::Operation> backfill = game->FindOperation(Agent::OP_BACKFILL);
    ASSERT_TRUE(backfill);
    EXPECT_EQ(backfill->GetPollUri(), "");

    // The same list again changes nothing, the ignored kinds included: they
    // are kept once per name and not made again.
    Reply(game, 200, reply);
    EXPECT_TRUE(rig.manager.Take().empty());
    for (int i = 0; i < 3; ++i)
        Reply(game, 200, reply);
    EXPECT_TRUE(rig.manager.Take().empty());
    EXPECT_EQ(game->GetOrCreateOperation(Agent::OP_REPAIR, false, "repair")->GetPollUri(), "/repair/gamex/1");

    // A new URI is a change.
    Reply(game, 200, R"({"installed": true, "operations": [{"update": "/install/gamex/8"}]})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex"}));
    EXPECT_EQ(install->GetPollUri(), "/install/gamex/8");
}

TEST_F(GameMessagesTest, BecomingInstalledMakesTheVersionCheckDueUnlessUpdatedOtherwise) {
    struct Case {
        const char* method;
        bool due;
    } cases[] = {{"patch on demand", true}, {"client update", true}, {"other", false}, {nullptr, false}};
    int n = 0;
    for (const Case& c : cases) {
        Scoped<Agent::GameResource> game = Game("game" + std::to_string(n++));
        std::string body = c.method ? std::string(R"({"installed": true, "update_method": ")") + c.method + "\"}"
                                    : std::string(R"({"installed": true})");
        Reply(game, 200, body);
        EXPECT_EQ(VersionPolicy(game)->triggered, c.due) << (c.method ? c.method : "none");
        // Already installed: a later reply does not make it due again.
        VersionPolicy(game)->triggered = false;
        Reply(game, 200, body);
        EXPECT_FALSE(VersionPolicy(game)->triggered);
    }
}

TEST_F(GameMessagesTest, OneRefusalRetriedInTheMessagesLife) {
    Scoped<Agent::GameResource> game = Game("gamex");
    rig.Answer(405);
    Reply(game, 200, R"({"installed": true})");
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData gamex", "GameReady gamex"}));
    rig.Answer(405);
    rig.Answer(200, R"({"installed": true})");  // not reached
    rig.Run(game->GetGameDataKey());
    EXPECT_EQ(rig.manager.Take(), (Events{"Error agent 2300"}));
    EXPECT_EQ(rig.Requests().size(), 3u);
}

TEST_F(GameMessagesTest, StatusPathOfAUidIsOneSegment) {
    Scoped<Agent::GameResource> game = Game("a b/../c?d");
    EXPECT_EQ(game->GetStatusPath(), "/game/a%20b%2F..%2Fc%3Fd");
    Reply(game, 404);
    ASSERT_EQ(rig.Requests().size(), 1u);
    EXPECT_EQ(rig.Requests()[0].target, "/game/a%20b%2F..%2Fc%3Fd");
}

}  // namespace
