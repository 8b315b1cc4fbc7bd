// The launch, uninstall, delete-install-resource, create-shortcut and
// ignored operations against a scripted Agent, driven by due policies over
// an injected clock (launches follow triggers and intervals, never real
// seconds).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/CreateShortcutOperation.h"
#include "agent/DeleteInstallResourceOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/IgnoredOperation.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "agent/UninstallOperation.h"
#include "agent/tests/OperationTestSupport.h"
#include "json/Reader.h"

namespace {

using Agent::Scoped;
using optest::Events;

// ---- launch ---------------------------------------------------------------

class ExecuteOperationTest : public ::testing::Test {
protected:
    // The fixture and the rig share one operation: the rig runs it as a policy, while a test
    // queues launches and reads its phase and lists directly.
    ExecuteOperationTest() : operation(new Agent::ExecuteOperation("gamex", true)) {
        rig.Add(Scoped<Agent::Operation>(operation));
    }
    optest::OperationRig rig;
    Scoped<Agent::ExecuteOperation> operation;
};

// Each due run sends one queued launch. The operation stays in the initial phase while launches
// wait, and only the run that empties the queue moves it on to polling the session URI.
TEST_F(ExecuteOperationTest, TwoLaunchesGoOutOneDueRunApartThenTheWatchPolls) {
    // The quotes inside the second argument must survive JSON escaping, which is checked below by
    // parsing the sent body. The flag of QueueLaunch becomes the "run64bit" member.
    operation->QueueLaunch({"-windowed", "--name=\"x\""}, true);
    operation->QueueLaunch({"-second"}, false);
    rig.Answer(200, "{\"response_uri\": \"/gamesession/gamex\"}");
    EXPECT_EQ(rig.RunDue(), 1u);
    // Take also empties the record: the last Take of this test covers only what came after this
    // one.
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 3 1"}));
    EXPECT_EQ(operation->pendingLaunches.size(), 1u);
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
    // The trigger made during the run did not outlast it.
    EXPECT_EQ(rig.RunDue(), 0u);
    // The interval is tested at its edge: one millisecond short of kSessionWatchMs nothing is due,
    // and at exactly kSessionWatchMs the second launch goes out.
    rig.Advance(Agent::kSessionWatchMs - 1);
    EXPECT_EQ(rig.RunDue(), 0u);
    rig.Advance(1);
    rig.Answer(200, "{\"response_uri\": \"/gamesession/gamex\"}");
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_TRUE(operation->pendingLaunches.empty());
    // With no launch left, the accepted reply starts the watch, so later due runs send a GET
    // instead of another POST.
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);

    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 2u);
    json::Object first;
    // The result of Read is not looked at here; a body that failed to parse shows up in the ASSERT
    // on launch_arguments, which needs the parsed member.
    json::Reader::Read(first, requests[0].body);
    std::vector<std::string> arguments;
    ASSERT_TRUE(Agent::JsonTryGet<std::vector<std::string>>(first, "launch_arguments", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"-windowed", "--name=\"x\""}));
    bool run64 = false;
    EXPECT_TRUE(Agent::JsonTryGet<bool>(first, "run64bit", run64));
    EXPECT_TRUE(run64);
    json::Object second;
    json::Reader::Read(second, requests[1].body);
    // A launch queued with false carries no bool "run64bit" at all. Only the return value counts
    // here, as run64 still holds true from the first body.
    EXPECT_FALSE(Agent::JsonTryGet<bool>(second, "run64bit", run64));
    EXPECT_TRUE(Agent::JsonTryGet<std::vector<std::string>>(second, "launch_arguments", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"-second"}));

    // The watch: running processes keep it going, none left ends it.
    rig.Advance(Agent::kSessionWatchMs);
    // A session counts by its pid alone: s2 has no launch_path and still makes the second of two
    // running sessions.
    rig.Answer(200, "{\"s1\": {\"pid\": 4711, \"launch_path\": \"/Games/X.app\"}, \"s2\": {\"pid\": 4712}}");
    rig.RunDue();
    EXPECT_EQ(operation->runningSessions.size(), 2u);
    EXPECT_EQ(rig.Requests().back().method, "GET");
    // The watch polls the response_uri that the launch reply gave, not the path the launch was
    // posted to.
    EXPECT_EQ(rig.Requests().back().target, "/gamesession/gamex");
    rig.Advance(Agent::kSessionWatchMs);
    // s1 is missing from this reply, so the list shrinks from two to one. Each poll replaces the
    // earlier picture, and one process left is enough to keep the phase.
    rig.Answer(200, "{\"s2\": {\"pid\": 4712}}");
    rig.RunDue();
    EXPECT_EQ(operation->runningSessions.size(), 1u);
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);
    rig.Advance(Agent::kSessionWatchMs);
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_TRUE(operation->IsFinished());
    // Four due runs since the first Take (one launch, three polls) leave just two events, so a
    // poll that finds processes still running does not report every time.
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 3 1", "Status 3 0"}));
    EXPECT_EQ(rig.server.UnexpectedCount(), 0u);
}

TEST_F(ExecuteOperationTest, ALaunchWithoutArgumentsSendsOnlyTheUid) {
    operation->QueueLaunch({}, false);
    rig.Answer(200, "{}");
    rig.RunDue();
    ASSERT_EQ(rig.server.RequestCount(), 1u);
    EXPECT_EQ(rig.Requests()[0].target, "/gamesession");
    // The body is compared as exact text, so this pins both the absence of launch_arguments and
    // run64bit and the line breaks, tab and spacing of the JSON writer.
    EXPECT_EQ(rig.Requests()[0].body, "{\n\t\"uid\" : \"gamex\"\n}");
}

TEST_F(ExecuteOperationTest, PidZeroEndsTheWatch) {
    operation->QueueLaunch({}, false);
    rig.Answer(200, "{\"response_uri\": \"/gamesession/gamex\"}");
    rig.RunDue();
    rig.Advance(Agent::kSessionWatchMs);
    // None of the three entries counts as a running process: two have pid 0, even the one with a
    // launch_path, and "c" is not an object. The result equals an empty reply, and the watch ends.
    rig.Answer(200, "{\"a\": {\"pid\": 0}, \"b\": {\"pid\": 0, \"launch_path\": \"/x\"}, \"c\": 5}");
    rig.RunDue();
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_TRUE(operation->runningSessions.empty());
}

TEST_F(ExecuteOperationTest, NoPendingLaunchSendsNothing) {
    // RunDue counts policies that ran, not requests sent: the newly added operation is due at once
    // and runs, but finds no launch to send.
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(rig.server.RequestCount(), 0u);
    operation->LaunchNext();  // nothing queued: nothing happens
    EXPECT_EQ(rig.RunDue(), 0u);
}

TEST_F(ExecuteOperationTest, AFailedLaunchKeepsItsRequestQueued) {
    operation->QueueLaunch({"-a"}, false);
    // An error member fails the launch although the HTTP status is 200.
    rig.Answer(200, "{\"error\": 2200}");
    rig.RunDue();
    EXPECT_TRUE(operation->IsFinished());
    // A launch leaves the queue only once it is accepted, so the refused "-a" is still first when
    // "-b" joins behind it, and LaunchNext sends "-a" again.
    ASSERT_EQ(operation->pendingLaunches.size(), 1u);
    operation->QueueLaunch({"-b"}, false);
    operation->LaunchNext();
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_NE(rig.Requests().back().body.find("-a"), std::string::npos);
}

TEST_F(ExecuteOperationTest, AttachedLaunchWatchesOnceAProcessRuns) {
    rig.Handler().Remove(operation->MakePolicyKey());  // only the attached one runs
    // Built with start false and given a poll URI before it is added, this operation posts no
    // launch. Its first request is already the GET of that URI, and one running process puts it
    // into the watch with the usual interval.
    Scoped<Agent::ExecuteOperation> attached(new Agent::ExecuteOperation("gamey", false));
    attached->SetPollUri("/gamesession/gamey");
    rig.Add(Scoped<Agent::Operation>(attached));
    rig.Answer(200, "{\"x\": {\"pid\": 99}}");
    rig.RunDue();
    EXPECT_EQ(attached->phase, Agent::PHASE_PROGRESS);
    EXPECT_EQ(rig.IntervalMs(*attached), Agent::kSessionWatchMs);
    EXPECT_EQ(rig.Requests().back().method, "GET");
}

TEST_F(ExecuteOperationTest, NotFoundEndsTheWatch) {
    operation->QueueLaunch({}, false);
    rig.Answer(200, "{\"response_uri\": \"/gamesession/gamex\"}");
    rig.RunDue();
    // Drops the event of the launch itself, so the check at the end sees only what the 404 caused.
    rig.manager.Take();
    rig.Advance(Agent::kSessionWatchMs);
    // A 404 for the session counts as no process left: the operation finishes and reports the same
    // "Status 3 0" as after an empty session list.
    rig.Answer(404);
    rig.RunDue();
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 3 0"}));
}

// ---- uninstall ------------------------------------------------------------

class UninstallOperationTest : public ::testing::Test {
protected:
    UninstallOperationTest() : gameData(new Agent::GameData("game x")) {
        // The data starts as an installed game with a directory, so that a reset by the operation
        // is visible. Fixture and operation share the object, which lets tests read and change it
        // between runs.
        gameData->server->installed = true;
        gameData->request->game_dir = "/Games";
        operation = new Agent::UninstallOperation("game x", gameData, true);
        rig.Add(Scoped<Agent::Operation>(operation));
    }
    optest::OperationRig rig;
    Scoped<Agent::GameData> gameData;
    Scoped<Agent::UninstallOperation> operation;
};

TEST_F(UninstallOperationTest, PollsUntilCompleteThenTheGameIsRemoved) {
    rig.Answer(200, "{\"response_uri\": \"/uninstall/game%20x\"}");
    rig.RunDue();
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    // The space in the uid must arrive as %20 in the request path.
    EXPECT_EQ(requests[0].target, "/game/game%20x");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(rig.IntervalMs(*operation), 1000u);
    // An explicit false and a missing member mean the same: not complete yet, so polling goes on
    // each 1000 ms without an event.
    for (const char* body : {"{\"uninstall_complete\": false}", "{}"}) {
        rig.Advance(1000);
        rig.Answer(200, body);
        rig.RunDue();
        EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);
    }
    EXPECT_EQ(rig.manager.Take(), (Events{}));
    rig.Advance(1000);
    rig.Answer(200, "{\"uninstall_complete\": true}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"GameRemoved"}));
    EXPECT_TRUE(operation->IsFinished());
    // Completion also resets the shared data, both the installed flag and the requested directory,
    // and takes away the polling period so that no further request follows.
    EXPECT_FALSE(gameData->server->installed);
    EXPECT_TRUE(gameData->request->game_dir.empty());
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kNoPeriodMs);
    // One DELETE and three polls: two unfinished ones and the one that reported completion.
    EXPECT_EQ(rig.server.RequestCount(), 4u);
}

TEST_F(UninstallOperationTest, A200WithoutPathEndsAtOnceRemovedOnlyWhenNotInstalled) {
    // Without a response_uri there is nothing to poll, so the operation finishes on this reply.
    // Whether GameRemoved is sent then depends on the installed flag in the shared data, not on
    // the reply.
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.manager.Take(), (Events{}));  // the data still says installed
    gameData->server->installed = false;
    // A finished uninstall can be started again, unlike a failed one.
    operation->Start();
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"GameRemoved"}));
}

TEST_F(UninstallOperationTest, NotFoundGives2421AndResetsTheData) {
    rig.Answer(404);
    rig.RunDue();
    EXPECT_EQ(operation->phase, Agent::PHASE_FAILED);
    EXPECT_EQ(rig.manager.Take(), (Events{"Error game x 2421"}));
    ASSERT_EQ(rig.manager.errors.size(), 1u);
    // The error still says installed although the data no longer does two lines below: its value
    // must be taken before the data is reset.
    EXPECT_TRUE(rig.manager.errors[0].installed);
    EXPECT_TRUE(rig.manager.errors[0].message.empty());
    EXPECT_FALSE(gameData->server->installed);
    EXPECT_TRUE(gameData->request->game_dir.empty());
    // A failed uninstall is not restarted and sends nothing.
    operation->Start();
    operation->TriggerPolicy();
    rig.RunDue();
    // The count stays at the one DELETE from before the failure.
    EXPECT_EQ(rig.server.RequestCount(), 1u);
}

// ---- delete install resources, shortcut, ignored --------------------------

TEST(DeleteInstallResourceOperationTest, EveryTriggerSendsTheDelete) {
    optest::OperationRig rig;
    // The slash and question mark would change the path or begin a query if sent raw; as %2F and
    // %3F they stay inside one path segment.
    Scoped<Agent::DeleteInstallResourceOperation> operation(new Agent::DeleteInstallResourceOperation("a/b?c", true));
    rig.Add(Scoped<Agent::Operation>(operation));
    rig.Answer(200, "{}");
    rig.RunDue();
    rig.Answer(404);
    operation->TriggerPolicy();
    rig.RunDue();
    // Neither the 200 nor the 404 moves the phase, which is why a plain trigger is enough to send
    // the DELETE again.
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "DELETE");
        EXPECT_EQ(request.target, "/install/a%2Fb%3Fc");
    }
    EXPECT_EQ(rig.manager.Take(), (Events{}));
}

TEST(CreateShortcutOperationTest, ATitleWithQuotesIsSentAsValidJson) {
    optest::OperationRig rig;
    Scoped<Agent::CreateShortcutOperation> operation(new Agent::CreateShortcutOperation("gamex", true));
    // The title holds quotes and a single backslash, the characters that break a body built
    // without escaping. It is set before the operation is added, so the first run already sends
    // it.
    operation->title = "The \"Best\" Game \\ 2";
    rig.Add(Scoped<Agent::Operation>(operation));
    rig.Answer(200, "{}");
    rig.RunDue();
    operation->SetFinished();  // a finished one is sent again on its next run
    operation->TriggerPolicy();
    rig.Answer(200, "{}");
    rig.RunDue();
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/createshortcut");
    json::Object body;
    json::Reader::Read(body, requests[0].body);
    std::string title, uid;
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "title", title));
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "uid", uid));
    EXPECT_EQ(title, "The \"Best\" Game \\ 2");
    EXPECT_EQ(uid, "gamex");
}

TEST(IgnoredOperationTest, IsFinishedAndSendsNothing) {
    optest::OperationRig rig;
    Scoped<Agent::IgnoredOperation> operation(new Agent::IgnoredOperation("gamex"));
    EXPECT_EQ(operation->GetType(), Agent::OP_IGNORED);
    EXPECT_TRUE(operation->keptByCancelAll);
    // Cancel returns false, as there is nothing under way to stop.
    EXPECT_FALSE(operation->Cancel());
    rig.Add(Scoped<Agent::Operation>(operation));
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(rig.server.RequestCount(), 0u);
}

TEST(OperationTypesTest, TypesNamesPathsAndCancelAll) {
    Scoped<Agent::GameData> data(new Agent::GameData("u"));
    struct Row {
        // Each row owns its operation through Scoped, so the raw pointers in the table below are
        // released when the table goes.
        Scoped<Agent::Operation> operation;
        Agent::AgentOpType type;
        const char* name;
        const char* path;
        bool kept;
    };
    const Row rows[] = {
        {new Agent::ExecuteOperation("u", true), Agent::OP_EXECUTE, "Execute", "/gamesession", true},
        {new Agent::UninstallOperation("u", data, true), Agent::OP_UNINSTALL, "Uninstall", "/game", true},
        {new Agent::DeleteInstallResourceOperation("u", true), Agent::OP_DELINSTALLRES, "delinstallres", "/install",
         true},
        {new Agent::CreateShortcutOperation("u", true), Agent::OP_CREATESHORTCUT, "CreateShortcut", "/createshortcut",
         true},
        {new Agent::IgnoredOperation("u"), Agent::OP_IGNORED, "Ignored", "", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.operation->GetType(), row.type) << row.name;
        EXPECT_STREQ(row.operation->GetName(), row.name);
        EXPECT_STREQ(row.operation->GetPath(), row.path);
        EXPECT_EQ(row.operation->keptByCancelAll, row.kept) << row.name;
    }
    EXPECT_EQ(Agent::EncodePathSegment("corvane"), "corvane");
    EXPECT_EQ(Agent::EncodePathSegment("a-b.c_d~e"), "a-b.c_d~e");
    // Every byte outside the unreserved set becomes % and two uppercase hex digits, so the two
    // UTF-8 bytes of one accented letter give %C3%A9. A percent sign is encoded too, so encoding a
    // segment twice would turn %20 into %2520.
    EXPECT_EQ(Agent::EncodePathSegment("a b/c%\xc3\xa9"), "a%20b%2Fc%25%C3%A9");
}

}  // namespace
