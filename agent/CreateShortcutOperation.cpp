/*
 * Sends the Agent one shortcut request per policy run, built from the uid and the title. The title
 * is read when the request is built, so a change made before then is what goes out.
 */
#include "agent/CreateShortcutOperation.h"

#include "agent/BaseMessage.h"
#include "json/Elements.h"
#include "json/Writer.h"

namespace Agent {

CreateShortcutOperation::CreateShortcutOperation(const std::string& uidIn, bool start)
    : Operation(uidIn, start, true) {}

CreateShortcutOperation::~CreateShortcutOperation() = default;

const char* CreateShortcutOperation::GetName() {
    return "CreateShortcut";
}

const char* CreateShortcutOperation::GetPath() {
    return "/createshortcut";
}

void CreateShortcutOperation::BuildInitialRequest(Request& request) {
    json::Object object;
    object["uid"] = json::String(uid);
    object["title"] = json::String(title);
    body.clear();
    json::Writer::Write(object, body);
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

int CreateShortcutOperation::InitialState() {
    if (IsFinished())
        phase = PHASE_INITIAL;
    return MESSAGE_BUILD;
}

// Notify is pure virtual in BaseMessage and must be defined; this operation raises no events.
void CreateShortcutOperation::Notify(AgentEvents&) {}

}  // namespace Agent
