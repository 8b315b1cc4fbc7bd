/*
 * Sends a DELETE for one product's install resources, using a path worked out once at
 * construction.
 */
#include "agent/DeleteInstallResourceOperation.h"

#include "agent/BaseMessage.h"
#include "agent/OperationHelpers.h"

namespace Agent {

// The uid goes through EncodePathSegment before it joins the path, so resourcePath must not be
// encoded again.
DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uidIn, bool start)
    : Operation(uidIn, start, true), resourcePath("/install/" + EncodePathSegment(uidIn)) {}

DeleteInstallResourceOperation::~DeleteInstallResourceOperation() = default;

const char* DeleteInstallResourceOperation::GetName() {
    return "delinstallres";
}

const char* DeleteInstallResourceOperation::GetPath() {
    return "/install";
}

int DeleteInstallResourceOperation::OnNotFound() {
    // Done ends the run without the notify step, so a product the Agent does not know is not
    // treated as a failure.
    return MESSAGE_DONE;
}

void DeleteInstallResourceOperation::BuildInitialRequest(Request& request) {
    request.method = "DELETE";
    request.path = resourcePath;
    request.body.clear();
}

void DeleteInstallResourceOperation::Notify(AgentEvents&) {}

}  // namespace Agent
