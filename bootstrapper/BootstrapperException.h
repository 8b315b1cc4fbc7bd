#pragma once
// The one failure report of the bootstrapper: an error code of the program's
// own domain ("BTS"), or the marker 1000 with the Agent's code ("AGT"), both
// named in ErrorCodes.h; the named details substituted into the localized
// message; and the flag that asks for a plain system alert in place of the
// error screen.
//
// Handlers catch the base class by reference and look only at its fields;
// the two subclasses only mark where the exception was raised.

#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "bootstrapper/ErrorCodes.h"

namespace Bootstrapper {

// Parameter name (without braces) -> value, in byte order of the names.
using ErrorDetails = std::map<std::string, std::string>;

// The code that marks an Agent error; the Agent's own code is in agentCode.
inline constexpr int32_t kAgentErrorMarker = 1000;

class BootstrapperException : public std::exception {
 public:
  BootstrapperException(int code, const ErrorDetails& details);
  BootstrapperException(AgentErrors::ErrorCode agentCode, const ErrorDetails& details);
  ~BootstrapperException() override;

  BootstrapperException(const BootstrapperException&) = default;
  BootstrapperException& operator=(const BootstrapperException&) = default;

  // agentCode when code is 1000, else 0.
  int GetAgentCode() const { return code == kAgentErrorMarker ? agentCode : 0; }

  int32_t code = 0;
  int32_t agentCode = 0;
  ErrorDetails details;
  bool native = false;
};

// Shown in a system alert; the window then closes.
class NativeException : public BootstrapperException {
 public:
  explicit NativeException(int code);
  ~NativeException() override;
};

// Raised for the Agent's failures; built exactly like the Agent form of the base.
class AgentException : public BootstrapperException {
 public:
  AgentException(AgentErrors::ErrorCode agentCode, const ErrorDetails& details);
  ~AgentException() override;
};

}  // namespace Bootstrapper
