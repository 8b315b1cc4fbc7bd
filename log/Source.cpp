#include "log/Source.h"

#include <string>

namespace crvn::log {
namespace {

// The threshold of every source when the configuration holds nothing.
constexpr Level kUnconfiguredThreshold = kDebug;

// The configuration store behind the keys "Log.Source." + name.  It holds
// nothing: defaults offered to it change nothing, and every lookup (of an
// unresolved key or of a stored level) yields the unconfigured threshold.
void OfferDefault(const std::string& /*key*/, Level /*level*/) {}

Level LookupKey(const std::string& /*key*/) { return 0; }

Level LookupLevel(Level /*stored*/) { return kUnconfiguredThreshold; }

}  // namespace

Source::Source(const char* name, Level defaultLevel, int32_t depth) : name_(name), level_(0), depth_(depth) {
    const std::string key = std::string("Log.Source.") + (name ? name : "");
    OfferDefault(key, defaultLevel);
    level_ = LookupKey(key);
}

Level Source::GetLevel() const {
    // An unresolved level would be looked up by its key on every call; the
    // empty store answers the same for every key, so the key is not formed.
    return level_ == 0 ? kUnconfiguredThreshold : LookupLevel(level_);
}

Source& MainSource() {
    static Source main("Main", 0);
    return main;
}

}  // namespace crvn::log
