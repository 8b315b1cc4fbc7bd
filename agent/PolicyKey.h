#pragma once
// Agent::PolicyKey: the name of a policy (named timer), also the key of the
// manager's games map.  Keys compare by the case-blind FNV-1a hash of the
// name alone, as a signed 64-bit integer; the text rides along.  Nothing
// here blocks or throws (beyond std::bad_alloc).

#include <cstdint>
#include <string>

namespace Agent {

struct PolicyKey {
    int64_t hash = 0;
    std::string name;

    PolicyKey() = default;
    explicit PolicyKey(const std::string& nameIn) : hash(Hash(nameIn)), name(nameIn) {}

    // FNV-1a 64 over the name with every byte upper-cased first.
    static int64_t Hash(const std::string& name);

    bool operator==(const PolicyKey& other) const { return hash == other.hash; }
    bool operator!=(const PolicyKey& other) const { return hash != other.hash; }
    bool operator<(const PolicyKey& other) const { return hash < other.hash; }
};

}  // namespace Agent
