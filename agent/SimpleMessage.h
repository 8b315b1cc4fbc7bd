#pragma once
// Agent::SimpleMessage: one ad hoc request to the Agent (SendSimpleRequest,
// the beta opt-in), run to its end at once on the policy thread.  When the
// run ends normally its callback receives the result: 0 for a 2xx reply,
// the Agent's error code for an error reply, 2400 for anything else.  No
// call when the Agent cannot be found or started or the manager stops.

#include <cstdint>
#include <boost/function.hpp>
#include <string>

#include "agent/BaseMessage.h"

namespace Agent {

// The result a simple message starts with and keeps when the request fails.
inline constexpr int32_t kSimpleRequestFailed = 2400;

class SimpleMessage : public BaseMessage {
public:
    using Callback = boost::function<void(int)>;

    SimpleMessage(const std::string& path, const char* method, const std::string& body, const Callback& callback);
    ~SimpleMessage() override;

    const char* GetPath() override;
    void BuildRequest(Request& request) override;
    void OnResponse(int status, ParsedData& reply) override;
    void OnError(AgentEvents& events, ParsedData& reply) override;
    int GetCompletionKind() override;
    void Reset() override;
    void Notify(AgentEvents& events) override;
    void OnNotFound() override;
    bool OnLaunchError() override;
    void OnDone() override;

    std::string path;
    std::string method;
    std::string body;
    int32_t result = kSimpleRequestFailed;
    Callback callback;
};

}  // namespace Agent
