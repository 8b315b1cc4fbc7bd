/*
 * Turns a policy's name into the case-blind number its keys compare by.
 */
#include "agent/PolicyKey.h"

#include "core/Hash.h"

namespace Agent {

int64_t PolicyKey::Hash(const std::string& name) {
    return static_cast<int64_t>(Kobrinth::Hash::FNV1a64StringNoCase(name.c_str()));
}

}  // namespace Agent
