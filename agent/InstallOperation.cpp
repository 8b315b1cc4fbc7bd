/*
 * Runs one install or update as a phase machine. InitialState chooses between building a request,
 * only notifying and ending; the reply handlers store what came back in the form, the progress
 * record or the game data and set result flags; Notify turns phase and flags into events. A 200 to
 * the first request or to the answers only sets pendingProgress, and the next InitialState makes
 * it the phase. SetFinished wipes the progress record, so completion is reported before it runs.
 */
#include "agent/InstallOperation.h"

#include "agent/AgentEvents.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "agent/ReplyReaders.h"
#include "agent/RequestBodies.h"
#include "json/Elements.h"
#include "json/Writer.h"

namespace Agent {

namespace {

// The progress "state" values under which the transfer is under way.
bool IsDownloading(int32_t state) {
    return state == 1001 || state == 1002 || state == 1003 || state == 1005;
}

constexpr uint32_t kProgressPollMs = 500;

}  // namespace

// A null gameData is replaced by a fresh record for the uid, so the other methods can dereference
// it. The initializer of newInstall reads through gameData, which works because gameData is
// declared earlier in the class: members are initialized in declaration order.
InstallOperation::InstallOperation(const std::string& uidIn, const Scoped<GameData>& gameDataIn, bool start)
    : Operation(uidIn, start, false),
      gameData(gameDataIn ? gameDataIn : Scoped<GameData>(new GameData(uidIn))),
      form(new InstallForm()),
      progress(new InstallProgressInfo()),
      newInstall(!gameData->server->installed) {}

InstallOperation::~InstallOperation() = default;

const char* InstallOperation::GetName() {
    return "Update";
}

const char* InstallOperation::GetPath() {
    return IsInstalled() ? "/update" : "/install";
}

// OnInstallFailed goes first because SetFinished recomputes newInstall. The progress event follows
// the reset, so it carries state 1000 and zero progress. Storing reportedStatus here keeps
// NotifyCompletionAndStatus from sending the same status again.
bool InstallOperation::OnRequestError(AgentEvents& events, ParsedData&, int) {
    events.OnInstallFailed(uid, newInstall);
    SetFinished();
    reportedStatus = OPERATION_NOT_RUNNING;
    events.OnOperationStatus(uid, OP_UPDATE, OPERATION_NOT_RUNNING);
    events.OnInstallProgress(uid, progress, false);
    return false;
}

void InstallOperation::OnInitialReply(int status, ParsedData& reply) {
    if (status == 201) {
        phase = PHASE_ANSWERS;
        JsonTryGet<InstallForm>(reply.object, "form", *form);
    } else if (status == 200) {
        pendingProgress = PHASE_PROGRESS;
        SetPolicyInterval(kProgressPollMs);
    }
    ReadResponseUri(*this, reply);
    resultFlags |= RESULT_REPORT;
}

void InstallOperation::OnPollReply(int status, ParsedData& reply) {
    if (status == 200) {
        // The phase changes at once here, because this reply already carries progress and Notify
        // sends progress events only in this phase.
        phase = PHASE_PROGRESS;
        SetPolicyInterval(kProgressPollMs);
        OnProgressReply(status, reply);
    } else if (status == 201) {
        phase = PHASE_ANSWERS;
        JsonTryGet<InstallForm>(reply.object, "form", *form);
    }
    resultFlags |= RESULT_REPORT;
}

void InstallOperation::OnAnswersReply(int status, ParsedData& reply) {
    if (status == 200) {
        pendingProgress = PHASE_PROGRESS;
        resultFlags |= RESULT_ANSWERS;
        SetPolicyInterval(kProgressPollMs);
    } else {
        // The Agent wants the form filled again: wait for new answers.
        JsonTryGet<InstallForm>(reply.object, "form", *form);
        // The phase stays at answers, so Notify hands the form out again; Start then triggers the
        // policy once it has been filled.
        SetPolicyInterval(kNoPeriodMs);
    }
    resultFlags |= RESULT_REPORT;
}

void InstallOperation::OnProgressReply(int, ParsedData& reply) {
    if (ParseInstallProgress(reply.object, *progress))
        resultFlags |= RESULT_PROGRESS;
    // Compared before MergeServerData runs, since the merge may overwrite the stored value and
    // hide the change. With false stored and true in the reply, the flag is set; a reply without
    // "playable" sets nothing.
    bool playable = false;
    if (JsonTryGet<bool>(reply.object, "playable", playable) && playable != gameData->server->playable)
        resultFlags |= RESULT_PLAYABLE;
    if (MergeServerData(reply.object, *gameData->server))
        resultFlags |= RESULT_GAME_DATA;
}

// SetFinished zeroes both progress values, so they are saved and put back: a cancel at 0.4 leaves
// state 1000 with progress still 0.4. The flags are assigned, not or-ed, which drops those
// gathered earlier.
void InstallOperation::OnCancelReply(int, ParsedData&) {
    const double kept = progress->progress;
    const double keptPlayable = progress->playable_progress;
    SetFinished();
    progress->progress = kept;
    progress->playable_progress = keptPlayable;
    resultFlags = RESULT_GAME_DATA;
}

void InstallOperation::BuildInitialRequest(Request& request) {
    if (IsInstalled()) {
        Operation::BuildInitialRequest(request);
        return;
    }
    json::Object object;
    object["uid"] = json::String(uid);
    object["instructions_patch_url"] = json::String(patchUrl);
    object["instructions_product"] = json::String(product);
    json::Array datasetArray;
    // Torrent with uid "abc" and dataset "x" gives ["torrent", "mac", "abc", "x"].
    datasetArray.Insert(json::String(InstallTypeName(installType)));
    datasetArray.Insert(json::String("mac"));
    datasetArray.Insert(json::String(uid));
    datasetArray.Insert(json::String(dataset));
    object["instructions_dataset"] = datasetArray;
    body.clear();
    json::Writer::Write(object, body);
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

void InstallOperation::BuildAnswersRequest(Request& request) {
    WriteLocalRequestInfo(body, *gameData->request);
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

int InstallOperation::InitialState() {
    // Carries out the move noted by an earlier reply: phase 2 with pendingProgress 3 becomes phase
    // 3, and the note is cleared so that it happens once. The phase test keeps a finished (5) or
    // cancelled (7) operation from being pulled back into progress.
    if (pendingProgress == PHASE_PROGRESS && phase < PHASE_PROGRESS) {
        phase = PHASE_PROGRESS;
        pendingProgress = 0;
        if (IsProgressComplete(progress->state)) {
            phase = PHASE_FINISHED;
            TriggerGameDataPolicy();
            return MESSAGE_NOTIFY;
        }
        return MESSAGE_BUILD;
    }
    switch (phase) {
        case PHASE_FINISHED: SetFinished(); return MESSAGE_DONE;
        case PHASE_INITIAL:
            if (IsInstalled())
                return MESSAGE_BUILD;
            // A new install needs its instructions first: notify without a request.
            return patchUrl.empty() ? MESSAGE_NOTIFY : MESSAGE_BUILD;
        case PHASE_PROGRESS:
            if (IsProgressComplete(progress->state)) {
                phase = PHASE_FINISHED;
                TriggerGameDataPolicy();
                return MESSAGE_NOTIFY;
            }
            return MESSAGE_BUILD;
        default: return MESSAGE_BUILD;
    }
}

void InstallOperation::Notify(AgentEvents& events) {
    if (phase == PHASE_INITIAL && patchUrl.empty())
        events.OnInstructionsRequired(uid);
    if (phase == PHASE_PROGRESS) {
        if (resultFlags & RESULT_PROGRESS)
            events.OnInstallProgress(uid, progress, false);
        if (resultFlags & RESULT_GAME_DATA)
            events.OnGameData(uid, gameData);
        if (resultFlags & RESULT_PLAYABLE)
            events.OnPlayableChanged(uid);
        // Events go out only on a change. For an update passing through 1001, 1002, 1002 and 1003,
        // OnPlayable is sent at the first 1002 and OnNotPlayable at 1003; a new install sends
        // neither.
        const bool playableNow = progress->state == kProgressPlayableUpdating && !newInstall;
        if (playableNow != playableReported) {
            playableReported = playableNow;
            if (playableNow)
                events.OnPlayable(uid);
            else
                events.OnNotPlayable(uid);
        }
        if (progress->state == 1003 && !IsInstalled())
            TriggerGameDataPolicy();
        // An old error is cleared before a new one is raised. Going from 0 to 5 sends OnError; 5
        // to 7 sends OnErrorCleared for 5, then OnError for 7; 7 to 0 sends only OnErrorCleared.
        if (progress->error != progress->previous_error) {
            if (progress->previous_error != 0)
                events.OnErrorCleared(uid, progress->previous_error);
            if (progress->error != 0) {
                AgentErrorData error;
                error.target = uid;
                error.code = progress->error;
                error.details = progress->error_details;
                error.message = TrimText(progress->error_message);
                error.installed = IsInstalled();
                events.OnError(error);
            }
        }
    }
    if (phase == PHASE_ANSWERS)
        events.OnInstallFormRequest(uid, form);
    if (resultFlags & RESULT_ANSWERS)
        events.OnInstallStarted(uid);
    if (phase >= PHASE_PROGRESS)
        NotifyCompletionAndStatus(events);
    // Must stay last: the reset overwrites progress->state and newInstall, which the completion
    // events read, and NotifyCompletionAndStatus may itself have just set the finished phase.
    if (phase == PHASE_FINISHED || phase == PHASE_CANCEL)
        SetFinished();
}

void InstallOperation::NotifyCompletionAndStatus(AgentEvents& events) {
    if (IsProgressComplete(progress->state)) {
        // Set before the status is worked out, so this same pass also reports that the operation
        // has ended.
        phase = PHASE_FINISHED;
        events.OnInstallComplete(uid, gameData->server->current_version, newInstall);
        TriggerGameDataPolicy();
    }
    int32_t status = OPERATION_RUNNING;
    if (phase == PHASE_FINISHED || phase == PHASE_CANCEL)
        status = userCancel ? OPERATION_CANCELLED : OPERATION_NOT_RUNNING;
    if (status != reportedStatus) {
        reportedStatus = status;
        events.OnOperationStatus(uid, OP_UPDATE, static_cast<OperationStatus>(status));
    }
    // The flag keeps the event from repeating as the state moves among the four downloading codes.
    if (IsDownloading(progress->state) && status == OPERATION_RUNNING && !downloadStarted) {
        downloadStarted = true;
        events.OnDownloadStarted(uid, newInstall);
    }
}

void InstallOperation::SetFinished() {
    pendingProgress = 0;
    phase = PHASE_FINISHED;
    progress->state = kProgressFinished;
    progress->progress = 0;
    progress->playable_progress = 0;
    progress->time_playable = 0;
    progress->time_complete = 0;
    progress->download_rate = 0;
    progress->download_remaining = 0;
    progress->update_applied = false;
    progress->critical_update = false;
    // Taken from the game data again, so that once the product shows as installed, the next run
    // counts as an update.
    newInstall = !IsInstalled();
    playableReported = false;
    SetPolicyInterval(GetPollInterval());
}

void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& patchUrlIn,
                                       const std::string& productName) {
    if (type != INSTRUCTIONS_URL)
        return;
    patchUrl = patchUrlIn;
    product = productName;
    // While the URL is empty, InitialState only notifies for a new install; after this trigger it
    // finds the URL and builds the request.
    TriggerPolicy();
}

void InstallOperation::SetDataset(const std::string& text) {
    dataset = text;
    TriggerPolicy();
}

void InstallOperation::SetExtra(const std::string& text) {
    extra = text;
    TriggerPolicy();
}

void InstallOperation::Start() {
    userCancel = false;
    switch (phase) {
        case PHASE_ANSWERS: TriggerPolicy(); break;
        case PHASE_CANCEL:
            // The cancel has not gone out yet: follow the progress again.
            phase = PHASE_PROGRESS;
            TriggerPolicy();
            break;
        case PHASE_FINISHED:
            if (!IsInstalled()) {
                // New objects replace the old ones instead of being cleared in place, so a Scoped
                // kept from an earlier event still refers to the previous run's data. Clearing
                // patchUrl makes InitialState ask for instructions again.
                gameData->request = new LocalRequestInfo();
                form = new InstallForm();
                progress = new InstallProgressInfo();
                patchUrl.clear();
                newInstall = true;
                playableReported = false;
            }
            phase = PHASE_INITIAL;
            TriggerPolicy();
            break;
        default: break;
    }
}

void InstallOperation::TriggerGameDataPolicy() {
    TriggerNamedPolicy(*this, gameData->key);
}

}  // namespace Agent
