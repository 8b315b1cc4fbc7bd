// The install and Agent-update operations against a scripted Agent: the
// request bodies, the form exchange, progress and completion, playable and
// download-started reports, cancel and resume, error replies, and the
// Agent's own update.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/AgentUpdateOperation.h"
#include "agent/InstallOperation.h"
#include "agent/tests/OperationTestSupport.h"
#include "json/Reader.h"

namespace {

using Agent::Scoped;
using optest::Events;

// Drives an install operation, and the Agent's own update, through whole exchanges with a scripted
// HTTP server. A test queues a reply, makes the policy due with a trigger or by moving the clock,
// and runs what is due. It then checks the operation's phase, the requests the server recorded and
// the short event texts collected by the manager. Taking the events empties their list, so each
// check covers what happened since the last one. The fixture and the rig share one operation and
// one set of product data, so a change made in a test is seen by the next run.
class InstallOperationTest : public ::testing::Test {
protected:
    // The installed flag is set before the operation is made, because it decides between a new
    // install and an update. The counter takes the policy name of the product's data request, so
    // such requests are counted instead of sent.
    explicit InstallOperationTest(bool installed = false) : gameData(new Agent::GameData("gamex")) {
        gameData->server->installed = installed;
        operation = new Agent::InstallOperation("gamex", gameData, true);
        rig.Add(Scoped<Agent::Operation>(operation));
        dataRuns = rig.AddCounter("game data gamex");
    }
    // A new install sends nothing until it has a patch URL, so tests of one call this first. It
    // also makes the operation due again, without a separate trigger.
    void Instructions() {
        operation->SetInstructions(Agent::INSTRUCTIONS_URL, "http://patch.example/corvane", "Corvane");
    }
    // Brings a new install to the progress phase: instructions, 200, one run.
    void ToProgress() {
        Instructions();
        // A 200 without a form skips the answers phase, and its response_uri is the address polled
        // from then on. The events up to here are dropped so that tests see only their own.
        rig.AnswerAndPoll("{\"response_uri\": \"/install/gamex\"}");
        rig.manager.Take();
    }

    optest::OperationRig rig;
    Scoped<Agent::GameData> gameData;
    Scoped<Agent::InstallOperation> operation;
    optest::CountingMessage* dataRuns = nullptr;
};

// The same fixture with the game already installed, so the operation posts to /update and needs no
// instructions.
class UpdateOperationTest : public InstallOperationTest {
protected:
    UpdateOperationTest() : InstallOperationTest(true) {}
};

TEST_F(InstallOperationTest, NewInstallSendsTheInstructionsWithTheDatasetArray) {
    operation->installType = Agent::Disk;
    operation->dataset = "retail";
    Instructions();
    rig.Answer(200, "{}");
    rig.RunDue();
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/install");
    json::Object body;
    json::Reader::Read(body, requests[0].body);
    std::vector<std::string> names;
    for (const auto& member : body)
        names.push_back(member.name);
    // The vector comparison fixes the order of the members as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"uid", "instructions_patch_url", "instructions_product",
                                               "instructions_dataset"}));
    std::string text;
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "uid", text));
    EXPECT_EQ(text, "gamex");
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "instructions_patch_url", text));
    EXPECT_EQ(text, "http://patch.example/corvane");
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "instructions_product", text));
    EXPECT_EQ(text, "Corvane");
    std::vector<std::string> items;
    EXPECT_TRUE(Agent::JsonTryGet<std::vector<std::string>>(body, "instructions_dataset", items));
    // "disk" comes from installType, "gamex" from the uid and "retail" from dataset; "mac" is not
    // set by the test. The order is part of the check.
    EXPECT_EQ(items, (std::vector<std::string>{"disk", "mac", "gamex", "retail"}));
}

TEST_F(UpdateOperationTest, UpdateOfAnInstalledGameSendsOnlyTheUid) {
    rig.Answer(200, "{}");
    rig.RunDue();
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/update");
    // Compared as whole text, so the writer's tab and spacing count too: a change in JSON
    // formatting fails here.
    EXPECT_EQ(requests[0].body, "{\n\t\"uid\" : \"gamex\"\n}");
}

TEST_F(InstallOperationTest, NoPatchUrlAsksForInstructionsAndSendsNothing) {
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"InstructionsRequired"}));
    // Asking for instructions does not end the operation. Another run without them asks again and
    // still sends nothing.
    operation->TriggerPolicy();
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"InstructionsRequired"}));
    EXPECT_EQ(rig.server.RequestCount(), 0u);
    EXPECT_EQ(rig.channel->fills, 0);
    // The manager hands in the instructions: the request goes out.
    Instructions();
    rig.Answer(200, "{}");
    // Nothing triggers the policy in between, so the single run counted here shows that
    // SetInstructions made it due.
    EXPECT_EQ(rig.RunDue(), 1u);
    EXPECT_EQ(rig.server.RequestCount(), 1u);
}

TEST_F(InstallOperationTest, FormAnswersStartedProgressComplete) {
    Instructions();
    rig.Answer(201,
               "{\"response_uri\": \"/install/gamex\", \"form\": {\"game_dir\": {\"default\": \"/Applications\", "
               "\"required_space\": 1000}}}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"FormRequest"}));
    EXPECT_EQ(operation->phase, Agent::PHASE_ANSWERS);
    ASSERT_TRUE(rig.manager.lastForm);
    EXPECT_EQ(rig.manager.lastForm->game_dir.default_dir, "/Applications");

    // Answers that the Agent sends back with a new form: wait for new answers.
    gameData->request->game_dir = "/tmp/Games";
    // The answers are changed in place, which the operation does not notice by itself; the trigger
    // makes it send them.
    operation->TriggerPolicy();
    rig.Answer(202, "{\"form\": {\"game_dir\": {\"default\": \"/Other\", \"required_space\": 1000, \"error\": 7}}}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"FormRequest"}));
    EXPECT_EQ(rig.manager.lastForm->game_dir.error, 7);
    // With no period set the policy waits for a trigger, so the rejected answers are not posted
    // again and again.
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kNoPeriodMs);

    gameData->request->game_dir = "/tmp/Games/Corvane";
    operation->TriggerPolicy();
    rig.Answer(200, "{}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"FormRequest", "InstallStarted"}));
    // Once the answers are accepted the operation turns to polling, every 500 ms.
    EXPECT_EQ(rig.IntervalMs(*operation), 500u);

    rig.Advance(500);
    rig.AnswerAndPoll("{\"state\": 1001, \"progress\": 0.25}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1001", "Status 1 1", "DownloadStarted new"}));
    // Set to zero so that the next check counts only what the 1003 reply causes.
    dataRuns->runs = 0;
    rig.Answer(200, "{\"state\": 1003, \"progress\": 0.5}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1003"}));
    // The data policy is made due by the poll itself, so it runs in the pass after it. A result of
    // 1 means that nothing else was due.
    EXPECT_EQ(rig.RunDue(), 1u);  // 1003 on a game that is not installed asks for its data
    EXPECT_EQ(dataRuns->runs, 1);
    rig.Advance(500);
    rig.AnswerAndPoll("{\"state\": 1004, \"progress\": 1, \"installed\": true, \"current_version\": \"1.2.3\"}");
    // The new product data is reported before the completion, so a listener that hears
    // InstallComplete has already been told of it.
    EXPECT_EQ(rig.manager.Take(),
              (Events{"InstallProgress 1004", "GameData", "InstallComplete 1.2.3 new", "Status 1 0"}));
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(operation->progress->state, Agent::kProgressFinished);
    EXPECT_EQ(rig.IntervalMs(*operation), Agent::kNoPeriodMs);
    rig.RunDue();
    // One run came from state 1003 and one from the completion.
    EXPECT_EQ(dataRuns->runs, 2);

    auto requests = rig.Requests();
    // One install request, two sets of answers and three polls. That makes index 1 the first
    // answers and index 3 the first poll.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/install/gamex");
    // The closing quote belongs to the search text, so the later "/tmp/Games/Corvane" would not
    // match.
    EXPECT_NE(requests[1].body.find("\"game_dir\" : \"/tmp/Games\""), std::string::npos) << requests[1].body;
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].target, "/install/gamex");
    // Finished: later runs send nothing.
    operation->TriggerPolicy();
    rig.RunDue();
    EXPECT_EQ(rig.server.RequestCount(), 6u);
    EXPECT_EQ(rig.server.UnexpectedCount(), 0u);
}

TEST_F(UpdateOperationTest, PlayableIsReportedOncePerChange) {
    rig.AnswerAndPoll("{\"response_uri\": \"/update/gamex\"}");
    rig.manager.Take();
    rig.AnswerAndPoll("{\"state\": 1002, \"playable\": true}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1002", "GameData", "PlayableChanged", "Playable",
                                          "Status 1 1", "DownloadStarted update"}));
    // The flag is still true, so progress is all that is reported.
    rig.AnswerAndPoll("{\"state\": 1002, \"playable\": true, \"progress\": 0.5}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1002"}));
    // A reply without "playable" counts as not playable. That is a change from the previous reply,
    // so NotPlayable is sent once and the next such reply adds nothing.
    rig.AnswerAndPoll("{\"state\": 1005, \"progress\": 0.6}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1005", "NotPlayable"}));
    rig.AnswerAndPoll("{\"state\": 1005, \"progress\": 0.7}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1005"}));
}

TEST_F(InstallOperationTest, DownloadStartedOnceAcrossRestarts) {
    ToProgress();
    rig.AnswerAndPoll("{\"state\": 1001}");
    rig.AnswerAndPoll("{\"state\": 1004, \"current_version\": \"1.0\"}");
    EXPECT_EQ(rig.manager.CountOf("DownloadStarted new"), 1u);
    // The product's data now says installed; restarted as its update.
    gameData->server->installed = true;
    operation->Start();
    rig.Answer(200, "{\"response_uri\": \"/update/gamex\"}");
    rig.RunDue();
    EXPECT_EQ(rig.Requests().back().target, "/update");
    rig.Advance(500);
    rig.AnswerAndPoll("{\"state\": 1001}");
    rig.AnswerAndPoll("{\"state\": 1002}");
    // Both kinds are added up because the restart turned the install into an update: the one
    // report made for the install also covers the update.
    EXPECT_EQ(rig.manager.CountOf("DownloadStarted new") + rig.manager.CountOf("DownloadStarted update"), 1u);
    // The running status, in contrast, is reported again for the restarted run.
    EXPECT_EQ(rig.manager.CountOf("Status 1 1"), 2u);
}

TEST_F(InstallOperationTest, CancelSendsDeleteAndReportsTheUsersCancel) {
    ToProgress();
    rig.AnswerAndPoll("{\"state\": 1001, \"progress\": 0.4, \"playable_progress\": 0.2}");
    rig.manager.Take();
    // The request only marks the cancel; the DELETE goes out in the run that the trigger causes,
    // to the address given in response_uri.
    operation->RequestCancel();
    operation->TriggerPolicy();
    rig.Answer(200, "{}");
    rig.RunDue();
    auto requests = rig.Requests();
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, "/install/gamex");
    // A cancel by the user is told through the status alone, with no InstallFailed and no Error
    // event.
    EXPECT_EQ(rig.manager.Take(), (Events{"Status 1 2"}));
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(operation->progress->state, Agent::kProgressFinished);
}

TEST_F(InstallOperationTest, StartBeforeTheCancelCompletesResumesWithoutDelete) {
    ToProgress();
    rig.AnswerAndPoll("{\"state\": 1001}");
    // Cancel only moves the phase, and nothing is sent until the next run. That gap is what lets
    // Start take the cancel back.
    EXPECT_TRUE(operation->Cancel());
    EXPECT_EQ(operation->phase, Agent::PHASE_CANCEL);
    operation->Start();
    // Start returns to polling the running install and does not begin anew with a POST.
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);
    rig.Answer(200, "{\"state\": 1001, \"progress\": 0.3}");
    rig.RunDue();
    // Every recorded request is searched, since a DELETE followed by a GET would escape a look at
    // the last one alone.
    for (const auto& request : rig.Requests())
        EXPECT_NE(request.method, "DELETE");
    EXPECT_EQ(rig.Requests().back().method, "GET");
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);
}

TEST_F(InstallOperationTest, AnErrorReplyGivesInstallFailedWithStatusAndProgress) {
    ToProgress();
    rig.AnswerAndPoll("{\"state\": 1001}");
    rig.manager.Take();
    // The HTTP status is 200, so the failure is read from the body. This reply has an error and no
    // state and ends the operation; an error beside state 1001, as in the next test, does not.
    rig.Answer(200, "{\"error\": 2200}");
    rig.RunDue();
    EXPECT_EQ(rig.manager.Take(),
              (Events{"InstallFailed new", "Status 1 0", "InstallProgress 1000", "Error gamex 2200"}));
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(operation->reportedStatus, Agent::OPERATION_NOT_RUNNING);
}

TEST_F(InstallOperationTest, ProgressErrorsAreReportedOncePerChange) {
    ToProgress();
    rig.AnswerAndPoll(
        "{\"state\": 1001, \"error\": 3010, \"error_message\": \"  no space \\n\", "
        "\"error_details\": {\"volume\": \"/\"}}");
    EXPECT_EQ(rig.manager.Take(),
              (Events{"InstallProgress 1001", "Error gamex 3010", "Status 1 1", "DownloadStarted new"}));
    ASSERT_EQ(rig.manager.errors.size(), 1u);
    // The spaces and the line break around the message are trimmed before it is reported.
    EXPECT_EQ(rig.manager.errors[0].message, "no space");
    EXPECT_EQ(rig.manager.errors[0].details.at("volume"), "/");
    EXPECT_FALSE(rig.manager.errors[0].installed);
    // The same code again is no change, so no second Error event follows even though the progress
    // moved.
    rig.AnswerAndPoll("{\"state\": 1001, \"error\": 3010, \"progress\": 0.1}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1001"}));
    // An error of 0 clears the earlier one, and the event names the code that went away, 3010.
    rig.AnswerAndPoll("{\"state\": 1001, \"error\": 0}");
    EXPECT_EQ(rig.manager.Take(), (Events{"InstallProgress 1001", "ErrorCleared 3010"}));
    EXPECT_EQ(operation->phase, Agent::PHASE_PROGRESS);
}

TEST(AgentUpdateOperationTest, FinishesAndStaysFinished) {
    optest::OperationRig rig;
    Scoped<Agent::AgentUpdateOperation> update(new Agent::AgentUpdateOperation);
    EXPECT_EQ(update->uid, "kobrinth_update_agent");
    // Starts in the poll phase, so its first request is a GET and no POST comes before it.
    EXPECT_EQ(update->phase, Agent::PHASE_POLL);
    rig.Add(Scoped<Agent::Operation>(update));
    // The test sets the long period itself, because no resource or manager does so for an
    // operation added to the rig by hand.
    rig.Handler().SetInterval(update->MakePolicyKey(), Agent::kAgentUpdateIntervalMs);

    rig.Answer(200, "{\"version\": \"2.5.0.1000\", \"state\": 1001, \"progress\": 0.5}");
    rig.RunDue();
    EXPECT_EQ(update->phase, Agent::PHASE_PROGRESS);
    EXPECT_EQ(rig.IntervalMs(*update), 500u);
    rig.Advance(500);
    rig.Answer(200, "{\"version\": \"2.6.0.1\", \"state\": 1004, \"progress\": 1}");
    rig.RunDue();
    EXPECT_TRUE(update->IsFinished());
    // Back to its long period, where a finished install has none. The policy goes on running, and
    // the loop below shows that those runs send nothing.
    EXPECT_EQ(rig.IntervalMs(*update), Agent::kAgentUpdateIntervalMs);
    EXPECT_EQ(rig.manager.CountOf("InstallComplete 0.0.0.0 new"), 1u);
    auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/agent");
    }
    // Its five-minute runs end at once.
    for (int i = 0; i < 3; ++i) {
        rig.Advance(Agent::kAgentUpdateIntervalMs);
        // The policy does run each time, one run per period, while the request count below stays
        // at two.
        EXPECT_EQ(rig.RunDue(), 1u);
    }
    EXPECT_EQ(rig.server.RequestCount(), 2u);
    EXPECT_TRUE(update->IsFinished());
}

}  // namespace
