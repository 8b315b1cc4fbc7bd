#pragma once
// The two request bodies the Agent client builds from records: the answers
// to an install form and the register request.  Both write with json::Writer
// into `out` after emptying it.  They hold no state and run on the policy
// thread.

#include <string>

#include "agent/LocalRequestInfo.h"

namespace Agent {

// Only the members that carry something: a false flag is left out, never
// written as false; `expansion_level` is never written.
void WriteLocalRequestInfo(std::string& out, const LocalRequestInfo& info);

// With an instructions URL: {"instructions_url": url}; without one: the
// register data text read as a JSON object.  With `sendUid`, "uid" is set
// (keeping its place when the data already had it).  False, with `out`
// emptied, when the data text is not a JSON object (nothing can be sent).
bool WriteRegisterBody(std::string& out, const std::string& instructionsUrl, const std::string& registerData,
                       const std::string& uid, bool sendUid);

}  // namespace Agent
