#pragma once
// Product flows of the stand-in Agent (install, update, launch, ...): each
// lives in a file of its own under flows/ and registers an installer at
// start-up, which adds its handlers to the service before it starts:
//
//   static kobstandin::FlowRegistration s_install("install", [](kobstandin::AgentService& service) {
//       service.AddHandler("POST", "/install", ...);
//   });
//
// The files under flows/ are compiled into the stand-in program itself, so
// their registrations are always linked in.

#include <string>

#include "standins/OwnBundle.h"
#include "standins/agent/AgentService.h"

namespace kobstandin {

using FlowInstaller = void (*)(AgentService& service);

struct FlowRegistration {
  FlowRegistration(const char* name, FlowInstaller installer);
};

// Runs every registered installer, in registration order.
void InstallFlows(AgentService& service);

}  // namespace kobstandin
