// One product's resource: the policies a new resource registers, the
// operation factory (ignored kinds kept once per name), the install
// parameters turned into install-form answers with the rules that make the
// install operation due, and names that are kept whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/DeleteInstallResourceOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/GameMessage.h"
#include "agent/GameResource.h"
#include "agent/IgnoredOperation.h"
#include "agent/InstallOperation.h"
#include "agent/RegisterOperation.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"
#include "agent/tests/GameTestSupport.h"

namespace {

using Agent::Scoped;

// Checks one product's resource against a real policy handler that reads the fake clock, with no
// server and no policy thread. A test builds a resource through Make, calls it directly, then
// reads the outcome from the operations the resource holds and from the policies found under their
// keys in the shared handler. An agent-only resource starts without the status and version
// policies, so a test can watch a single operation's policy. The install parameter tests build on
// the same fixture: they hold one install operation, clear its policy's triggered flag, feed in
// JSON and read the flag back.
class GameResourceTest : public ::testing::Test {
protected:
    // This body runs before the fixture's own members are destroyed, so the handler is still valid
    // here. In the derived fixture, game and install have already been released by then.
    ~GameResourceTest() override { handler->Clear(); }  // the status policy holds its resource

    // The resource gets the fixture's own handler, which is why a test can find by key whatever
    // the resource registers.
    Scoped<Agent::GameResource> Make(const std::string& uid, bool agentOnly = false) {
        return Scoped<Agent::GameResource>(new Agent::GameResource(uid, handler, agentOnly));
    }
    // Empty when nothing is registered under the operation's key; the ignored kinds rely on that.
    // A caller that dereferences the result needs an operation that has a policy.
    Scoped<Agent::Policy> PolicyOf(const Scoped<Agent::Operation>& operation) {
        return handler->Get(operation->MakePolicyKey());
    }

    // No test in this file moves the fake clock, so a policy is due here through its triggered
    // flag and not because time has passed.
    Scoped<Agent::PolicyHandler> handler{new Agent::PolicyHandler(&gametest::FakeClock)};
};

TEST_F(GameResourceTest, NewResourceRegistersItsStatusRequestAndVersionCheck) {
    Scoped<Agent::GameResource> game = Make("gamex");
    EXPECT_EQ(game->GetStatusPath(), "/game/gamex");
    EXPECT_TRUE(game->readyReportPending);
    Scoped<Agent::Policy> status = handler->Get(game->GetGameDataKey());
    ASSERT_TRUE(status);
    EXPECT_EQ(game->GetGameDataKey().name, "game data gamex");
    EXPECT_TRUE(status->triggered);
    // The policy keeps microseconds: 60000 ms * 1000 is one minute.
    EXPECT_EQ(status->intervalUs, 60000ull * 1000);
    EXPECT_TRUE(dynamic_cast<Agent::GameMessage*>(status->target.get()));

    Scoped<Agent::Operation> version = game->FindOperation(Agent::OP_VERSION);
    ASSERT_TRUE(version);
    EXPECT_TRUE(dynamic_cast<Agent::VersionOperation*>(version.get()));
    // The factory test shows that a version operation made with start false stands in PHASE_POLL,
    // so PHASE_INITIAL means the new resource has started this one.
    EXPECT_EQ(version->phase, Agent::PHASE_INITIAL);
    ASSERT_TRUE(PolicyOf(version));
    EXPECT_TRUE(PolicyOf(version)->triggered);
    // 3600000 ms, one hour between version checks.
    EXPECT_EQ(PolicyOf(version)->intervalUs, 3600000ull * 1000);
    EXPECT_EQ(version->policyHandler.get(), handler.get());
}

TEST_F(GameResourceTest, AgentOnlyResourceMakesNoPolicyAndIgnoresOperationLists) {
    Scoped<Agent::GameResource> game = Make("gamex", true);
    EXPECT_FALSE(handler->Get(game->GetGameDataKey()));
    EXPECT_FALSE(game->FindOperation(Agent::OP_VERSION));
    // The scratch data differs from the resource's own in the installed flag, so a merge would
    // show in the last check of this test.
    Scoped<Agent::GameData> scratch(new Agent::GameData("_TEMPORARY_"));
    scratch->server->installed = true;
    // The name "install" maps to OP_UPDATE. An agent-only resource has to return false and make no
    // such operation.
    EXPECT_FALSE(game->UpdateOperations(scratch, {{"install", "/install/gamex"}}));
    EXPECT_FALSE(game->FindOperation(Agent::OP_UPDATE));
    EXPECT_FALSE(game->gameData->server->installed);
}

TEST_F(GameResourceTest, FactoryMakesOneOperationOfEachClass) {
    Scoped<Agent::GameResource> game = Make("gamex", true);
    struct Case {
        Agent::AgentOpType type;
        // A lambda without captures converts to a plain function pointer, so each row can carry
        // its own dynamic_cast check.
        bool (*isClass)(Agent::Operation*);
        int32_t phase;  // made with start false
    } cases[] = {
        {Agent::OP_UPDATE, [](Agent::Operation* o) { return dynamic_cast<Agent::InstallOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
        {Agent::OP_VERSION, [](Agent::Operation* o) { return dynamic_cast<Agent::VersionOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
        {Agent::OP_EXECUTE, [](Agent::Operation* o) { return dynamic_cast<Agent::ExecuteOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
        {Agent::OP_UNINSTALL,
         [](Agent::Operation* o) { return dynamic_cast<Agent::UninstallOperation*>(o) != nullptr; }, Agent::PHASE_POLL},
        {Agent::OP_DELINSTALLRES,
         [](Agent::Operation* o) { return dynamic_cast<Agent::DeleteInstallResourceOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
        {Agent::OP_BACKFILL, [](Agent::Operation* o) { return dynamic_cast<Agent::BackfillOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
        {Agent::OP_REGISTER, [](Agent::Operation* o) { return dynamic_cast<Agent::RegisterOperation*>(o) != nullptr; },
         Agent::PHASE_INITIAL},  // always phase 0
        {Agent::OP_CREATESHORTCUT,
         [](Agent::Operation* o) { return dynamic_cast<Agent::CreateShortcutOperation*>(o) != nullptr; },
         Agent::PHASE_POLL},
    };
    // All rows share one resource, so a type may stand in the table only once: a second row would
    // fail the check that nothing exists yet.
    for (const Case& c : cases) {
        EXPECT_FALSE(game->FindOperation(c.type)) << c.type;  // finding makes nothing
        Scoped<Agent::Operation> operation = game->GetOrCreateOperation(c.type, false);
        ASSERT_TRUE(operation);
        EXPECT_TRUE(c.isClass(operation.get())) << c.type;
        EXPECT_EQ(operation->GetType(), c.type);
        EXPECT_EQ(operation->phase, c.phase) << c.type;
        // Asking again with start true must give the same object and not a second one. The phase
        // is checked before this call, while start has only been false.
        EXPECT_EQ(game->GetOrCreateOperation(c.type, true).get(), operation.get());
        EXPECT_EQ(game->FindOperation(c.type).get(), operation.get());
        Scoped<Agent::Policy> policy = PolicyOf(operation);
        ASSERT_TRUE(policy) << c.type;
        EXPECT_TRUE(policy->triggered);
        // 4294967295 ms is the largest 32-bit value, about 49.7 days, so in practice these
        // policies run when triggered. The ull suffix keeps the product in 64 bits.
        EXPECT_EQ(policy->intervalUs, 4294967295ull * 1000);
    }
}

TEST_F(GameResourceTest, IgnoredKindsAreKeptOncePerName) {
    Scoped<Agent::GameResource> game = Make("gamex", true);
    // The last two types are given as bare numbers; they too must yield an ignored operation and
    // not an empty pointer.
    for (Agent::AgentOpType type : {Agent::OP_IGNORED, Agent::OP_REPAIR, Agent::OP_MOVE, Agent::OP_MODIFY,
                                    static_cast<Agent::AgentOpType>(12), static_cast<Agent::AgentOpType>(-1)}) {
        Scoped<Agent::Operation> operation = game->GetOrCreateOperation(type, true);
        EXPECT_TRUE(dynamic_cast<Agent::IgnoredOperation*>(operation.get())) << type;
        EXPECT_TRUE(operation->IsFinished());
        // The operation reports OP_IGNORED whatever was asked for, so a caller cannot tell from it
        // that OP_REPAIR was requested.
        EXPECT_EQ(operation->GetType(), Agent::OP_IGNORED);
        EXPECT_EQ(game->GetOrCreateOperation(type, true).get(), operation.get()) << type;
        EXPECT_FALSE(PolicyOf(operation));  // it never sends anything
    }
    Scoped<Agent::Operation> repair = game->GetOrCreateOperation(Agent::OP_REPAIR, false, "repair");
    EXPECT_EQ(game->GetOrCreateOperation(Agent::OP_REPAIR, false, "repair").get(), repair.get());
    // Differs from the repair operation in both type and name, and must not be answered with that
    // object.
    EXPECT_NE(game->GetOrCreateOperation(Agent::OP_IGNORED, false, "frobnicate").get(), repair.get());
    // Several ignored operations exist by now, yet a search by type finds none: they are reached
    // by name through GetOrCreateOperation.
    EXPECT_FALSE(game->FindOperation(Agent::OP_IGNORED));
}

// Both "install" and "update" lead to OP_UPDATE, so one operation serves the two names. "register"
// is ignored although OP_REGISTER exists, the match is case-sensitive ("Install" is ignored), and
// the empty name is ignored as well.
TEST_F(GameResourceTest, OperationNamesOfTheAgent) {
    struct Case {
        const char* name;
        Agent::AgentOpType type;
    } cases[] = {{"install", Agent::OP_UPDATE},
                 {"update", Agent::OP_UPDATE},
                 {"version", Agent::OP_VERSION},
                 {"gamesession", Agent::OP_EXECUTE},
                 {"repair", Agent::OP_REPAIR},
                 {"uninstall", Agent::OP_UNINSTALL},
                 {"delinstallres", Agent::OP_DELINSTALLRES},
                 {"backfill", Agent::OP_BACKFILL},
                 {"move", Agent::OP_MOVE},
                 {"modify", Agent::OP_MODIFY},
                 {"createshortcut", Agent::OP_CREATESHORTCUT},
                 {"register", Agent::OP_IGNORED},
                 {"Install", Agent::OP_IGNORED},
                 {"", Agent::OP_IGNORED}};
    for (const Case& c : cases)
        EXPECT_EQ(Agent::GameResource::OperationTypeFromName(c.name), c.type) << c.name;
}

TEST_F(GameResourceTest, LongUidIsKeptWholeInThePolicyNameAndPath) {
    // With the 10 characters of "game data " the key has 2010. If names were cut at 1023, two uids
    // that agree in their first 1013 characters would share one policy.
    const std::string uid(2000, 'g');
    Scoped<Agent::GameResource> game = Make(uid);
    EXPECT_EQ(game->GetGameDataKey().name, "game data " + uid);
    EXPECT_TRUE(handler->Get(Agent::PolicyKey("game data " + uid)));
    // A key cut after 1023 characters is another policy.
    EXPECT_FALSE(handler->Get(Agent::PolicyKey(("game data " + uid).substr(0, 1023))));
    EXPECT_EQ(game->GetStatusPath(), "/game/" + uid);
}

TEST_F(GameResourceTest, LocalRequestInfoReplacesTheAnswersAndMakesTheInstallDue) {
    Scoped<Agent::GameResource> game = Make("gamex", true);
    Scoped<Agent::LocalRequestInfo> info(new Agent::LocalRequestInfo());
    info->game_dir = "/Applications/Games";
    info->eula = true;
    // No install operation exists before this call; handing in the answers both makes and starts
    // it.
    game->SetLocalRequestInfo(info);
    EXPECT_EQ(game->gameData->request->game_dir, "/Applications/Games");
    EXPECT_TRUE(game->gameData->request->eula);
    Scoped<Agent::Operation> install = game->FindOperation(Agent::OP_UPDATE);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->phase, Agent::PHASE_INITIAL);
    // The flag is cleared first, or the check after the second call would pass on what the first
    // one left behind.
    PolicyOf(install)->triggered = false;
    // The same answers again still make the install due. Nothing is compared here, unlike in
    // ParseInstallParameters, where stored values count as no change.
    game->SetLocalRequestInfo(info);
    EXPECT_TRUE(PolicyOf(install)->triggered);
    EXPECT_EQ(game->FindOperation(Agent::OP_UPDATE).get(), install.get());
}

// ---- install parameters ---------------------------------------------------

class InstallParametersTest : public GameResourceTest {
protected:
    // The install operation is made up front because Parse reads its policy each time. The
    // repeated enUS is deliberate: the language tests need a list with a duplicate.
    InstallParametersTest() {
        game = Make("gamex", true);
        install = game->GetOrCreateOperation(Agent::OP_UPDATE, true);
        answers().languages = {"enUS", "deDE", "enUS"};
        answers().game_dir = "/Games";
        answers().eula = true;
        answers().expansion_level = 2;
    }
    // A reference into the resource's live data, fetched anew on each call. Writing through it
    // sets what the next parameters are compared with.
    Agent::LocalRequestInfo& answers() { return *game->gameData->request; }
    // Reads the parameters; true when the install operation was made due.
    bool Parse(const std::string& json) {
        PolicyOf(install)->triggered = false;
        Agent::ParsedData data;
        // ReadObject turns unreadable text into an empty object, so a typo in a test's JSON
        // behaves like {} and shows up as "not due".
        data.object = gametest::ReadObject(json);
        // The object was put into data directly, so its names are rebuilt before the resource
        // looks anything up.
        data.RebuildNames();
        game->ParseInstallParameters(data);
        return PolicyOf(install)->triggered;
    }

    Scoped<Agent::GameResource> game;
    Scoped<Agent::Operation> install;
};

// force_interrupt counts only as the boolean true, and only when no other parameter changed. With
// "/Games" already stored it makes the install due; next to a new expansionLevel it does not, and
// that change does not restart the install either.
TEST_F(InstallParametersTest, WhichChangesMakeTheInstallDue) {
    struct Case {
        const char* parameters;
        bool due;
    } cases[] = {
        {R"({"expansionLevel": 3})", false},  // kept, not sent: no restart
        {R"({"eula": false})", true},
        {R"({"authentication_key": "k-1"})", true},
        {R"({"game_dir": "/Other"})", true},
        {R"({"primary_language": "frFR"})", true},
        {R"({"selected_locale": "frFR"})", true},
        {R"({"selected_locale_audio": "frFR"})", true},
        {R"({"shortcut": "yes"})", true},
        {R"({"finalized": true})", true},
        {R"({"tome_torrent": "magnet:x"})", true},
        {R"({"game_dir": "/Games", "eula": true})", false},  // the stored values
        {R"({"game_dir": "/Games", "force_interrupt": true})", true},
        {R"({"force_interrupt": false})", false},
        {R"({"force_interrupt": "yes"})", false},
        {R"({"expansionLevel": 4, "force_interrupt": true})", false},         // changed, so not read
        {R"({"eula": "yes", "game_dir": 5, "expansionLevel": "3"})", false},  // wrong kinds are skipped
        {R"({})", false},
    };
    for (const Case& c : cases) {
        // Each case starts from the same answers.
        answers() = Agent::LocalRequestInfo();
        // Parsing stores what it reads. Without this reset, "/Other" from an earlier row would
        // remain and the later "/Games" rows would count as changes.
        answers().game_dir = "/Games";
        answers().eula = true;
        EXPECT_EQ(Parse(c.parameters), c.due) << c.parameters;
    }
}

TEST_F(InstallParametersTest, ExpansionLevelAloneUpdatesWithoutRestart) {
    // The fraction is cut off, not rounded: 5.9 is stored as 5. The stored level was 2, so this is
    // a real change that still does not make the install due.
    EXPECT_FALSE(Parse(R"({"expansionLevel": 5.9})"));
    EXPECT_EQ(answers().expansion_level, 5);
}

TEST_F(InstallParametersTest, TomePathWinsOverTorrent) {
    EXPECT_TRUE(Parse(R"({"tome_torrent": "magnet:x", "tome_path": "/Volumes/Disc"})"));
    EXPECT_EQ(answers().media_path, "/Volumes/Disc");
    EXPECT_EQ(answers().install_source, Agent::Disk);
    // Path and source are compared together, so a change in either one is enough to make the
    // install due.
    EXPECT_FALSE(Parse(R"({"tome_path": "/Volumes/Disc"})"));    // the same path and source
    EXPECT_TRUE(Parse(R"({"tome_torrent": "/Volumes/Disc"})"));  // the same path, another source
    EXPECT_EQ(answers().install_source, Agent::Torrent);
    // A tome path of another kind counts as absent: the torrent is read.
    EXPECT_TRUE(Parse(R"({"tome_path": 1, "tome_torrent": "magnet:y"})"));
    EXPECT_EQ(answers().media_path, "magnet:y");
}

TEST_F(InstallParametersTest, DuplicateLanguages) {
    EXPECT_FALSE(Parse(R"({"add_language": "deDE"})"));  // listed already
    // A refused add leaves the list untouched; the duplicate already in it is not tidied up.
    EXPECT_EQ(answers().languages, (std::vector<std::string>{"enUS", "deDE", "enUS"}));
    EXPECT_TRUE(Parse(R"({"remove_language": "enUS"})"));  // every occurrence
    EXPECT_EQ(answers().languages, (std::vector<std::string>{"deDE"}));
    EXPECT_FALSE(Parse(R"({"remove_language": "enUS"})"));  // not there any more
    EXPECT_TRUE(Parse(R"({"add_language": "frFR"})"));
    // An added language goes to the end, so the existing order is kept.
    EXPECT_EQ(answers().languages, (std::vector<std::string>{"deDE", "frFR"}));
}

TEST_F(InstallParametersTest, AnswersAreTakenAsGiven) {
    // The stored languages are enUS and deDE, yet enGB is accepted as primary language and locale:
    // the values are not checked against the list.
    EXPECT_TRUE(Parse(R"({"game_dir": "/G", "eula": false, "authentication_key": "k", "primary_language": "enGB",
                           "selected_locale": "enGB", "selected_locale_audio": "deDE", "shortcut": "s",
                           "finalized": true})"));
    EXPECT_EQ(answers().game_dir, "/G");
    EXPECT_FALSE(answers().eula);
    EXPECT_EQ(answers().authentication_key, "k");
    EXPECT_EQ(answers().primary_language, "enGB");
    EXPECT_EQ(answers().selected_locale, "enGB");
    EXPECT_EQ(answers().selected_locale_audio, "deDE");
    EXPECT_EQ(answers().shortcut, "s");
    EXPECT_TRUE(answers().finalized);
}

TEST_F(InstallParametersTest, LongInstallFolderIsKeptWhole) {
    // 1501 characters, none of which needs escaping, so the folder can be pasted straight into the
    // JSON text.
    const std::string folder = "/" + std::string(1500, 'f');
    EXPECT_TRUE(Parse("{\"game_dir\": \"" + folder + "\"}"));
    EXPECT_EQ(answers().game_dir, folder);
}

}  // namespace
