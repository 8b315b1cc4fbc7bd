#pragma once
// The fixed product uids the Agent client treats apart from games.

#include <string>

namespace Agent {

// "corvane": the desktop application's own product.
bool IsClientProduct(const std::string& uid);
// "corvane" or "client".
bool IsAgentOrClientProduct(const std::string& uid);
const std::string& ClientProductUid();

}  // namespace Agent
