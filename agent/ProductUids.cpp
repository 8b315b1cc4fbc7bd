/*
 * Compares product uids with two fixed names, byte for byte, so a uid in other case does not
 * match.
 */
#include "agent/ProductUids.h"

namespace Agent {

bool IsClientProduct(const std::string& uid) {
    return uid == ClientProductUid();
}

bool IsAgentOrClientProduct(const std::string& uid) {
    return uid == ClientProductUid() || uid == "client";
}

const std::string& ClientProductUid() {
    static const std::string uid = "corvane";
    return uid;
}

}  // namespace Agent
