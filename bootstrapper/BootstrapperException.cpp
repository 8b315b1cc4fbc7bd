/*
 * Fills the exception fields so that a handler can tell the two kinds of error apart: a program
 * code leaves agentCode at 0, while an Agent error puts 1000 in code and its own value in
 * agentCode.
 */
#include "bootstrapper/BootstrapperException.h"

namespace Bootstrapper {

BootstrapperException::BootstrapperException(int code, const ErrorDetails& details)
    : code(code), agentCode(0), details(details), native(false) {}

BootstrapperException::BootstrapperException(AgentErrors::ErrorCode agentCode, const ErrorDetails& details)
    : code(kAgentErrorMarker), agentCode(agentCode), details(details), native(false) {}

BootstrapperException::~BootstrapperException() = default;

// The base constructor sets native to false, so the flag can be raised only in the body, once the
// base is built.
NativeException::NativeException(int code) : BootstrapperException(code, ErrorDetails()) { native = true; }

NativeException::~NativeException() = default;

AgentException::AgentException(AgentErrors::ErrorCode agentCode, const ErrorDetails& details)
    : BootstrapperException(agentCode, details) {}

AgentException::~AgentException() = default;

}  // namespace Bootstrapper
