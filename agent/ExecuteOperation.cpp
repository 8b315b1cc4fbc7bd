/*
 * Launches a product from a queue and then watches its sessions until none is left. QueueLaunch
 * only stores a launch; LaunchNext must follow to set the phase and trigger the policy. The
 * request is built from the front of the queue, and that entry is removed only when the Agent
 * accepts it. Poll and progress replies rebuild runningSessions, which decides whether the
 * operation counts as running.
 */
#include "agent/ExecuteOperation.h"

#include "agent/AgentEvents.h"
#include "agent/BaseMessage.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "json/Elements.h"
#include "json/Writer.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(const std::string& uidIn, bool start) : Operation(uidIn, start, true) {}

ExecuteOperation::~ExecuteOperation() = default;

const char* ExecuteOperation::GetName() {
    return "Execute";
}

const char* ExecuteOperation::GetPath() {
    return "/gamesession";
}

// A 404 is taken to mean that no session is left. Notify is asked for so that the end is reported;
// queued launches are kept.
int ExecuteOperation::OnNotFound() {
    runningSessions.clear();
    phase = PHASE_FINISHED;
    SetPolicyInterval(GetPollInterval());
    return MESSAGE_NOTIFY;
}

void ExecuteOperation::OnInitialReply(int status, ParsedData& reply) {
    // With any other status the launch stays at the front and the phase is unchanged, so the next
    // initial request sends it again. The test for empty also guards pop_front.
    if (status == 200 && !pendingLaunches.empty()) {
        pendingLaunches.pop_front();
        phase = PHASE_PROGRESS;
        SetPolicyInterval(kSessionWatchMs);
        // With launches A and B queued, the 200 for A removes A and returns to the initial phase,
        // so the next run posts B. Only the 200 for B leaves the operation watching.
        if (!pendingLaunches.empty()) {
            // A trigger made during this run does not outlast it: the next
            // launch goes out at the policy's next due run.
            phase = PHASE_INITIAL;
            TriggerPolicy();
        }
    }
    ReadResponseUri(*this, reply);
    resultFlags |= RESULT_REPORT;
}

void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    std::vector<Scoped<GameSession>> sessions;
    for (const json::Object::Member& member : reply.object) {
        // Declared inside the loop so that no field carries over from one member to the next.
        // Members that are not sessions, or whose pid is 0 or negative, are skipped.
        GameSession session;
        if (JsonTryGet<GameSession>(reply.object, member.name, session) && session.pid > 0)
            sessions.push_back(Scoped<GameSession>(new GameSession(session)));
    }
    // Replaces the whole list, so a session absent from this reply is dropped.
    runningSessions.swap(sessions);
}

// Can start the watch without a launch from here, when the Agent already lists a session. An empty
// list leaves the phase alone.
void ExecuteOperation::OnPollReply(int status, ParsedData& reply) {
    if (status != 200)
        return;
    ReadSessions(reply);
    if (!runningSessions.empty()) {
        phase = PHASE_PROGRESS;
        SetPolicyInterval(kSessionWatchMs);
        resultFlags |= RESULT_GAME_DATA;
    }
}

void ExecuteOperation::OnProgressReply(int, ParsedData& reply) {
    ReadSessions(reply);
    if (runningSessions.empty()) {
        phase = PHASE_FINISHED;  // the product has exited
        resultFlags |= RESULT_REPORT;
    }
}

void ExecuteOperation::BuildInitialRequest(Request& request) {
    // The request keeps no method, which tells the machine not to send it.
    if (pendingLaunches.empty())
        return;  // nothing to launch: the run ends without a request
    const GameSession& launch = *pendingLaunches.front();
    json::Object object;
    object["uid"] = json::String(uid);
    if (!launch.launch_arguments.empty()) {
        json::Array arguments;
        for (const std::string& argument : launch.launch_arguments)
            arguments.Insert(json::String(argument));
        object["launch_arguments"] = arguments;
    }
    if (launch.run64bit)
        object["run64bit"] = json::Boolean(true);
    body.clear();
    json::Writer::Write(object, body);
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

void ExecuteOperation::Notify(AgentEvents& events) {
    // Sent at every Notify, with no check for a change.
    events.OnOperationStatus(uid, OP_EXECUTE, IsFinished() ? OPERATION_NOT_RUNNING : OPERATION_RUNNING);
}

void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments, bool run64bit) {
    pendingLaunches.push_back(Scoped<GameSession>(new GameSession(arguments, run64bit)));
}

void ExecuteOperation::LaunchNext() {
    // With nothing queued the phase must stay as it is, or a watch in progress would be broken
    // off.
    if (pendingLaunches.empty())
        return;
    phase = PHASE_INITIAL;
    TriggerPolicy();
}

}  // namespace Agent
