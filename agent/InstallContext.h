#pragma once
// Agent::InstallContext: the installer of one product, registered with the
// manager, that answers the Agent's questions during its installation.  The
// manager keeps a plain pointer and never deletes it.  OnRegistered runs on
// the thread that registers the context; the other callbacks on the policy
// thread.  Callbacks must not throw; OnInstallFormRequest hands the form to
// the user interface and returns (the answers come back later).

#include <string>

#include "agent/InstallForm.h"
#include "agent/InstallType.h"
#include "agent/Scoped.h"

namespace Agent {

class InstallContext {
public:
    virtual ~InstallContext() = default;

    virtual const std::string& GetUid() const = 0;
    virtual const std::string& GetPatchUrl() const = 0;
    virtual const std::string& GetProduct() const = 0;
    virtual const std::string& GetDataset() const = 0;
    virtual const std::string& GetExtra() const = 0;
    virtual InstallType GetInstallType() const = 0;

    virtual void OnRegistered() = 0;
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    virtual void OnInstructionsRequired() = 0;
    virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
