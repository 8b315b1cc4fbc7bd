// The version-check, register and background-download operations against a
// scripted Agent, driven by due policies over an injected clock.

#include <gtest/gtest.h>

#include <string>

#include "agent/BackfillOperation.h"
#include "agent/RegisterOperation.h"
#include "agent/VersionOperation.h"
#include "agent/tests/OperationTestSupport.h"

namespace {

using Agent::Scoped;
using optest::Events;

// Every fixture starts from a record of this shape: installed, update method ClientUpdate, and
// both versions at "1.0", so a reply with another version counts as a change. Each call allocates
// a new record, so a test can alter its own without touching another's.
Scoped<Agent::GameData> InstalledGame() {
    Scoped<Agent::GameData> data(new Agent::GameData("gamex"));
    data->server->installed = true;
    data->server->update_method = Agent::ClientUpdate;
    data->server->current_version = "1.0";
    data->server->local_version = "1.0";
    return data;
}

// ---- version check --------------------------------------------------------

class VersionOperationTest : public ::testing::Test {
protected:
    // Members are initialised in declared order, rig, gameData, operation, so gameData already
    // holds its record when the operation is built from it. Reordering the fields below would
    // break that.
    VersionOperationTest()
        : gameData(InstalledGame()), operation(new Agent::VersionOperation("gamex", gameData, true)) {
        // The rig gets a handle to the operation and the fixture keeps its own, so a test can read
        // phase and interval after each run.
        rig.Add(Scoped<Agent::Operation>(operation));
        // The counter is registered under the name GameData::MakePolicyKey gives "gamex". When the
        // operation triggers that policy, it shows up as a run of this counter.
        dataRuns = rig.AddCounter("game data gamex");
    }
    // Takes a check through its first request. A reply with a response_uri moves the operation to
    // PHASE_PROGRESS, to be polled every 200 ms.
    void ToProgress() {
        // The answer has to be queued before RunDue, because the request goes out during that run.
        rig.Answer(200, "{\"response_uri\": \"/version/gamex\"}");
        rig.RunDue();
        ASSERT_EQ(operation->phase, Agent::PHASE_PROGRESS);
        EXPECT_EQ(rig.IntervalMs(*operation), 200u);
        // Brings the clock to the next poll, so the caller only has to queue an answer and call
        // RunDue.
        rig.Advance(200);
    }
    // Declared first, so it is built before the handles below and destroyed after them.
    optest::OperationRig rig;
    Scoped<Agent::GameData> gameData;
    Scoped<Agent::VersionOperation> operation;
    // Set in the constructor from what the rig returns, and never deleted here.
    optest::CountingMessage* dataRuns = nullptr;
};

// The whole check takes three requests: the POST to /version, one poll answered with state 1001
// and one with 1004. Only the last raises events and moves the interval from 200 ms to the long
// one.
TEST_F(VersionOperationTest, ANewVersionIsReportedAndTheNextCheckIsAnHourLater) {
    ToProgress();
    rig.Answer(200, "{\"state\": 1001}");
    rig.RunDue();
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);  // polled again
    rig.Advance(200);
    // Against the held record both versions differ: current_version "2.0" is the one named in the
    // event, and local_version "1.1" against "1.0" is what triggers the data policy.
    rig.Answer(200, "{\"state\": 1004, \"playable\": false, \"local_version\": \"1.1\", \"current_version\": \"2.0\"}");
    rig.RunDue();
    // Take hands over the events gathered since the last Take, in order, so each comparison covers
    // only the steps in between.
    EXPECT_EQ(rig.manager.Take(), (Events{"GameData", "NewVersion 2.0"}));
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kVersionCheckIntervalMs);
    EXPECT_EQ(rig.RunDue(), 1u);  // the data policy: "local_version" differs
    EXPECT_EQ(dataRuns->runs, 1);
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/version");
    EXPECT_EQ(requests[0].body, "{\n\t\"uid\" : \"gamex\"\n}");
    // Polls go to the path given by response_uri in the first reply, not to the fixed /version.
    EXPECT_EQ(requests[2].target, "/version/gamex");
    // An hour later the check starts over from its first request.
    rig.Advance(Agent::kVersionCheckIntervalMs);
    // An empty reply is enough here, as only the target of the new request is checked.
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().target, "/version");
}

// The reply has no "playable", which is compared as false. The record holds true, so the data
// policy is triggered although local_version is "1.0" on both sides, yet no event is raised.
TEST_F(VersionOperationTest, NoPlayableMemberRaisesNoVersionButStillComparesAsFalse) {
    // The default is false and would equal the missing member, leaving no difference to detect.
    gameData->server->playable = true;
    ToProgress();
    rig.Answer(200, "{\"state\": 1004, \"local_version\": \"1.0\"}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{}));
    // One policy is due, and the counter proves it is the data policy and not another check.
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(dataRuns->runs, 1);
}

// Two error codes are compared. 2426 ends the check with no event and leaves the 200 ms interval,
// while 2200 raises an Error event and sets the hourly interval.
TEST_F(VersionOperationTest, Error2426FinishesQuietlyWithTheIntervalKept) {
    ToProgress();
    rig.Answer(200, "{\"error\": 2426}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{}));
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.IntervalMs(*operation), 200u);
    // Another code is reported, and the next check is an hour later.
    rig.Advance(200);
    // Advancing 200 ms was enough to make the finished operation due again, because its interval
    // had not been lengthened.
    rig.Answer(200, "{\"error\": 2200}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"Error gamex 2200"}));
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kVersionCheckIntervalMs);
}

// Pass one is not installed with PatchOnDemand, pass two is installed with Other. In both the
// policy does run, so RunDue returns 1, but the run ends without a request.
TEST_F(VersionOperationTest, NotRunForProductsThatAreNotInstalledOrNotUpdated) {
    for (bool installed : {false, true}) {
        gameData->server->installed = installed;
        gameData->server->update_method = installed ? Agent::Other : Agent::PatchOnDemand;
        // Makes the policy due again without moving the clock, so both passes can expect exactly
        // one run.
        operation->TriggerPolicy();
        EXPECT_EQ(rig.RunDue(), 1u);
    }
    EXPECT_EQ(rig.server.RequestCount(), 0u);
}

// Restart in PHASE_INITIAL leaves the policy alone, so nothing is due afterwards. From any later
// phase it goes back to PHASE_INITIAL and makes the policy due at once.
TEST_F(VersionOperationTest, RestartTriggersOnlyOutsidePhaseZero) {
    rig.Answer(202, "{}");
    rig.RunDue();  // not 200: still phase 0
    ASSERT_EQ(operation->phase, Agent::PHASE_INITIAL);
    size_t sent = rig.server.RequestCount();
    operation->Restart();
    EXPECT_EQ(rig.RunDue(), 0u);
    // Leaves phase zero directly, without scripting the replies of a full check.
    operation->SetFinished();
    operation->Restart();
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
    rig.Answer(200, "{}");
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_GT(rig.server.RequestCount(), sent);
}

// ---- registration ---------------------------------------------------------

class RegisterOperationTest : public ::testing::Test {
protected:
    // The first empty run uses up the initial due time. After it, a run without a clock move can
    // only come from something the test does, such as SetInstructions.
    RegisterOperationTest() : gameData(InstalledGame()), operation(new Agent::RegisterOperation("gamex", gameData)) {
        rig.Add(Scoped<Agent::Operation>(operation));
        rig.RunDue();  // due at once, with nothing handed in yet: sends nothing
        // EXPECT and not ASSERT, because the fatal gtest macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
        EXPECT_EQ(rig.server.RequestCount(), 0u);
        dataRuns = rig.AddCounter("game data gamex");
        listRuns = rig.AddCounter("games list policy");
    }
    optest::OperationRig rig;
    Scoped<Agent::GameData> gameData;
    Scoped<Agent::RegisterOperation> operation;
    optest::CountingMessage* dataRuns = nullptr;
    optest::CountingMessage* listRuns = nullptr;
};

// Follows one registration through four requests: the start, then polls answered with status 1008,
// with nothing, and with status 1009 plus a result_uri. Only the last one ends it.
TEST_F(RegisterOperationTest, PendingThenResultWithItsPath) {
    operation->includeUid = true;
    // Also makes the policy due, which is why RunDue sends the request with no Advance before it.
    operation->SetInstructions(Agent::REGISTER_DATA, "{\"install_dir\": \"/A\"}");
    rig.Answer(200, "{\"response_uri\": \"/register/gamex\"}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 10 1"}));
    EXPECT_EQ(rig.Requests().back().body, "{\n\t\"install_dir\" : \"/A\",\n\t\"uid\" : \"gamex\"\n}");

    // Register data given again while the registration polls: dropped.
    operation->SetInstructions(Agent::REGISTER_DATA, "{\"install_dir\": \"/B\"}");
    EXPECT_EQ(operation->data, "{\"install_dir\": \"/A\"}");

    // Registration polls every 500 ms, so each further reply needs this step first.
    rig.Advance(500);
    rig.Answer(200, "{\"status\": 1008}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"OperationMessage 1008", "Status 10 1"}));
    rig.Advance(500);
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{}));  // no status yet: polled again
    rig.Advance(500);
    // Set to true only so that the check after the result can see it cleared again.
    gameData->server->loaded = true;
    rig.Answer(200, "{\"status\": 1009, \"result_uri\": \"/game/gamex\"}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 10 0"}));
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(operation->resultUri, "/game/gamex");
    EXPECT_FALSE(gameData->server->loaded);
    // The result triggers two policies, the product's data and the games list. The two counters
    // below show one run each.
    EXPECT_EQ(rig.RunDue(), 2u);
    EXPECT_EQ(dataRuns->runs, 1);
    EXPECT_EQ(listRuns->runs, 1);
    for (const auto& request : rig.Requests())
        EXPECT_EQ(request.body.find("/B"), std::string::npos);
    // The start plus three polls. The dropped "/B" data caused no request of its own.
    EXPECT_EQ(rig.server.RequestCount(), 4u);
}

// With neither response_uri nor result_uri there is nothing to poll and nothing to refresh, so the
// first reply ends the registration and no policy is due afterwards.
TEST_F(RegisterOperationTest, AReplyWithoutPathsFinishesWithoutTriggers) {
    operation->SetInstructions(Agent::INSTRUCTIONS_URL, "http://example/instructions");
    rig.Answer(200, "{}");
    rig.RunDue();
    // There is no "uid" member here, because includeUid was not set.
    EXPECT_EQ(rig.Requests().back().body, "{\n\t\"instructions_url\" : \"http://example/instructions\"\n}");
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 10 0"}));
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.RunDue(), 0u);
    // A finished registration starts over with the next instructions.
    operation->SetInstructions(Agent::REGISTER_DATA, "{\"k\": \"v\"}");
    // The phase goes back inside SetInstructions itself, before any run.
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
    // The earlier URL has to go. RegisterBodies shows that WriteRegisterBody ignores register data
    // when a URL is given.
    EXPECT_TRUE(operation->instructions.empty());
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().body, "{\n\t\"k\" : \"v\"\n}");
}

// Unlike the version check, an error code here raises no Error event. The only sign is the status
// going to 0.
TEST_F(RegisterOperationTest, AnErrorCodeEndsItWithStatusZeroOnly) {
    operation->SetInstructions(Agent::INSTRUCTIONS_URL, "http://example/i");
    rig.Answer(200, "{\"error\": 2200}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 10 0"}));
    EXPECT_TRUE(operation->IsFinished());
}

// "[1, 2]" is valid JSON but has no members to send. The run finishes the operation without a
// request, so no answer is queued.
TEST_F(RegisterOperationTest, DataThatIsNoObjectIsNotSent) {
    operation->SetInstructions(Agent::REGISTER_DATA, "[1, 2]");
    rig.RunDue();
    EXPECT_EQ(rig.server.RequestCount(), 0u);
    EXPECT_TRUE(operation->IsFinished());
}

// ---- background download --------------------------------------------------

class BackfillOperationTest : public ::testing::Test {
protected:
    BackfillOperationTest()
        : gameData(InstalledGame()), operation(new Agent::BackfillOperation("gamex", gameData, true)) {
        rig.Add(Scoped<Agent::Operation>(operation));
        dataRuns = rig.AddCounter("game data gamex");
    }
    // Answers the start request and leaves the operation due for its first poll, so tests can go
    // straight on with the next reply.
    void Start() { rig.AnswerAndPoll("{\"response_uri\": \"/backfill/gamex\"}"); }
    optest::OperationRig rig;
    Scoped<Agent::GameData> gameData;
    Scoped<Agent::BackfillOperation> operation;
    optest::CountingMessage* dataRuns = nullptr;
};

// Covers one full pass: start, a progress reply with state 1001, and state 1100, which ends the
// pass but not the operation's schedule.
TEST_F(BackfillOperationTest, StartProgressAndAPassThatEnds) {
    // Changed before the first request, so the value can be seen in its body.
    operation->backgroundDownload = false;
    Start();
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 7 1", "BackgroundStarted"}));
    EXPECT_EQ(rig.Requests()[0].body, "{\n\t\"uid\" : \"gamex\",\n\t\"background_download\" : false\n}");
    rig.AnswerAndPoll("{\"state\": 1001, \"progress\": 0.5}");
    EXPECT_EQ(rig.manager.Take(), (Events{"BackgroundProgress 1001"}));
    rig.AnswerAndPoll("{\"state\": 1100}");
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 7 0", "BackgroundComplete", "BackgroundProgress 1100"}));
    // The period stays at 500 ms after state 1100, which lets a new pass begin. States 1009 and
    // 1200 set kNoPeriodMs instead.
    EXPECT_EQ(rig.IntervalMs(*operation), 500u);
    // The next due run starts a new pass.
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().method, "POST");
    EXPECT_EQ(rig.Requests().back().target, "/backfill");
}

TEST_F(BackfillOperationTest, State1009RefreshesTheDataAndEnds) {
    Start();
    rig.AnswerAndPoll("{\"state\": 1009}");
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kNoPeriodMs);
    // The one run is the data policy, triggered by state 1009; the operation itself no longer has
    // a period.
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(dataRuns->runs, 1);
}

// The first 1200 leaves the operation polling and the reply after it finishes the operation, so
// two replies are needed.
TEST_F(BackfillOperationTest, State1200EndsAtTheNextReply) {
    Start();
    rig.AnswerAndPoll("{\"state\": 1200}");
    EXPECT_FALSE(operation->IsFinished());
    rig.AnswerAndPoll("{\"state\": 1200}");
    EXPECT_TRUE(operation->IsFinished());
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kNoPeriodMs);
}

// A pass that ends while paused with an error resumes differently: the next one POSTs "paused":
// false to the product's own path instead of starting anew at /backfill.
TEST_F(BackfillOperationTest, ThePausedBodyAfterAnError) {
    Start();
    // Drops the start events, so the next comparison holds only what the paused reply raised.
    rig.manager.Take();
    rig.AnswerAndPoll("{\"state\": 1001, \"error\": 3010, \"paused\": true}");
    EXPECT_EQ(rig.manager.Take(), (Events{"BackgroundProgress 1001", "Error gamex 3010"}));
    // Ends the pass with error and pause still set, the condition the next request depends on.
    rig.AnswerAndPoll("{\"state\": 1100, \"error\": 3010, \"paused\": true}");
    rig.manager.Take();
    rig.Answer(200, "{}");
    rig.RunDue();
    auto last = rig.Requests().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/backfill/gamex");
    EXPECT_EQ(last.body, "{\n\t\"paused\" : false\n}");
    // Still paused until a progress reply says otherwise (reported on every
    // notify while paused); then cleared.
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 7 1", "BackgroundStarted", "Error gamex 3010"}));
    // Answer and RunDue do not move the clock, so the 500 ms have to be added by hand before the
    // next poll.
    rig.Advance(500);
    rig.AnswerAndPoll("{\"state\": 1001, \"error\": 0, \"paused\": false}");
    // The cleared event names the old code, 3010, although the reply itself carries 0.
    EXPECT_EQ(rig.manager.Take(), (Events{"BackgroundProgress 1001", "ErrorCleared 3010"}));
}

// After a cancel request the next run sends DELETE to the product's path and ends with status 2,
// where a pass that ends by itself gives 0.
TEST_F(BackfillOperationTest, CancelSendsDeleteAndStartBringsItBack) {
    Start();
    operation->RequestCancel();
    operation->TriggerPolicy();
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().method, "DELETE");
    EXPECT_EQ(rig.Requests().back().target, "/backfill/gamex");
    // Nothing was taken after Start, so the list begins with the two start events.
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 7 1", "BackgroundStarted", "Status 7 2", "BackgroundComplete"}));
    // Withdraws the cancel and begins from the first request again, at /backfill and not at the
    // path of the cancelled download.
    operation->Start(true);
    EXPECT_FALSE(operation->userCancel);
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().target, "/backfill");
}

// An error reply while polling ends the operation. The reply has no state, so the progress event
// carries 0.
TEST_F(BackfillOperationTest, AnErrorReplyEndsItAndIsReported) {
    Start();
    rig.manager.Take();
    rig.Answer(200, "{\"error\": 2500}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 7 0", "BackgroundProgress 0", "Error gamex 2500"}));
    EXPECT_TRUE(operation->IsFinished());
}

TEST_F(BackfillOperationTest, NotRunForAProductThatIsNotInstalled) {
    gameData->server->installed = false;
    // The policy itself still runs, which is why 1 is expected; the run stops before sending
    // anything.
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(rig.server.RequestCount(), 0u);
}

}  // namespace
