#pragma once
// Agent::AgentLaunchException: the Agent could not be reached or started.
// Carries only the Agent's path (never a token or a reply); what() is that
// path.  Thrown by the server record, caught by the request machinery.

#include <exception>
#include <string>

namespace Agent {

class AgentLaunchException : public std::exception {
public:
    explicit AgentLaunchException(const std::string& pathIn) : path(pathIn) {}
    AgentLaunchException(const AgentLaunchException& other) = default;
    AgentLaunchException& operator=(const AgentLaunchException& other) = default;
    ~AgentLaunchException() override;

    const char* what() const noexcept override;

    std::string path;
};

}  // namespace Agent
