/*
 * Runs a product's background download as a cycle of phases. A run in the initial phase posts
 * either a new pass or a resume, a 200 reply moves it on to polling, and each poll updates the
 * shared progress and game data. The reply handlers raise no events themselves: they set bits in
 * resultFlags and the phase, and Notify turns these into events afterwards. Once finished, the
 * operation goes back to the initial phase in InitialState or through Start.
 */
#include "agent/BackfillOperation.h"

#include "agent/AgentEvents.h"
#include "agent/OperationHelpers.h"
#include "agent/ReplyReaders.h"
#include "json/Elements.h"
#include "json/Writer.h"

namespace Agent {

namespace {
constexpr uint32_t kBackfillPollMs = 500;
}  // namespace

// A null gameDataIn is replaced by a new GameData for the uid, because the other methods
// dereference gameData without a test.
BackfillOperation::BackfillOperation(const std::string& uidIn, const Scoped<GameData>& gameDataIn, bool start)
    : Operation(uidIn, start, true),
      gameData(gameDataIn ? gameDataIn : Scoped<GameData>(new GameData(uidIn))),
      progress(new InstallProgressInfo()) {}

BackfillOperation::~BackfillOperation() = default;

const char* BackfillOperation::GetName() {
    return "backfill";
}

const char* BackfillOperation::GetPath() {
    return "/backfill";
}

// Reports directly instead of through Notify. reportedStatus is set as well, so a later Notify
// that also finds the operation not running does not send the same status twice.
bool BackfillOperation::OnRequestError(AgentEvents& events, ParsedData&, int) {
    SetFinished();
    reportedStatus = OPERATION_NOT_RUNNING;
    events.OnOperationStatus(uid, OP_BACKFILL, OPERATION_NOT_RUNNING);
    events.OnInstallProgress(uid, progress, true);
    return false;
}

void BackfillOperation::OnInitialReply(int status, ParsedData& reply) {
    if (status == 200) {
        phase = PHASE_PROGRESS;
        SetPolicyInterval(kBackfillPollMs);
    }
    ReadResponseUri(*this, reply);
    resultFlags |= RESULT_REPORT;
}

void BackfillOperation::OnProgressReply(int, ParsedData& reply) {
    // Tested before the parse, so it sees the state left by the previous reply. The reply that
    // first brings this state is still reported as a running download, and the next one finishes
    // it.
    if (progress->state == kProgressBackgroundComplete)
        SetFinished();
    if (ParseInstallProgress(reply.object, *progress))
        resultFlags |= RESULT_PROGRESS;
    if (MergeServerData(reply.object, *gameData->server))
        resultFlags |= RESULT_GAME_DATA;
    if (progress->state == kProgressPassEnded) {
        phase = PHASE_FINISHED;  // the interval stays: the next run starts a new pass
    } else if (progress->state == kProgressRefreshData) {
        TriggerNamedPolicy(*this, gameData->key);
        SetFinished();
    }
}

void BackfillOperation::BuildInitialRequest(Request& request) {
    json::Object object;
    // Start does not clear progress->error, so starting again after a failed pass also takes this
    // resume branch as long as a poll URI is known.
    if (progress->error != 0 && !pollUri.empty()) {
        // The last pass stopped on an error: resume it where the Agent keeps
        // it.  (Without a poll path there is nothing to resume: start anew.)
        object["paused"] = json::Boolean(false);
        request.path = pollUri;
    } else {
        object["uid"] = json::String(uid);
        object["background_download"] = json::Boolean(backgroundDownload);
        request.path = PhasePath();
    }
    body.clear();
    json::Writer::Write(object, body);
    request.method = "POST";
    request.body = body;
}

int BackfillOperation::InitialState() {
    if (!gameData->server->installed)
        return MESSAGE_DONE;
    if (IsFinished())
        phase = PHASE_INITIAL;
    return MESSAGE_BUILD;
}

void BackfillOperation::Notify(AgentEvents& events) {
    int32_t status = OPERATION_RUNNING;
    if (phase == PHASE_FINISHED || phase == PHASE_CANCEL)
        status = userCancel ? OPERATION_CANCELLED : OPERATION_NOT_RUNNING;
    // Status events go out on a change only. The first Notify while polling sends RUNNING and the
    // started event, later polls send neither, and the finish sends the new status with the
    // completed event. A cancel phase gets the status without the completed event.
    if (status != reportedStatus) {
        reportedStatus = status;
        events.OnOperationStatus(uid, OP_BACKFILL, static_cast<OperationStatus>(status));
        if (status == OPERATION_RUNNING)
            events.OnBackgroundDownloadStarted(uid);
        if (phase == PHASE_FINISHED)
            events.OnBackgroundDownloadComplete(uid);
    }
    // Rests on the numeric order of the phases: those below PHASE_PROGRESS report no progress or
    // game data.
    if (phase >= PHASE_PROGRESS) {
        if (resultFlags & RESULT_PROGRESS)
            events.OnInstallProgress(uid, progress, true);
        if (resultFlags & RESULT_GAME_DATA)
            events.OnGameData(uid, gameData);
    }
    // With error 0 and previous_error 7, this reports 7 as cleared. SetFinished zeroes
    // previous_error, so a reply that ends in it reports no clearing.
    if (progress->error == 0 && progress->previous_error > 0)
        events.OnErrorCleared(uid, progress->previous_error);
    // An error is raised only while the download is also paused, and again at each Notify for as
    // long as both hold.
    if (progress->error > 0 && progress->paused) {
        AgentErrorData error;
        error.target = uid;
        error.code = progress->error;
        error.message.clear();
        error.installed = true;
        events.OnError(error);
    }
}

void BackfillOperation::SetFinished() {
    progress->previous_error = 0;
    phase = PHASE_FINISHED;
    // Replaces the 500 ms polling interval that OnInitialReply set.
    SetPolicyInterval(GetPollInterval());
}

// Both flags are set before RunAgain, since the run it brings about reads them.
void BackfillOperation::Start(bool background) {
    userCancel = false;
    backgroundDownload = background;
    RunAgain();
}

}  // namespace Agent
