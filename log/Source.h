#pragma once
// Named log sources: static objects of the components that log.

#include <cstdint>

#include "log/Level.h"

namespace crvn::log {

class Source {
public:
    // `name` is constant text that outlives the source (not copied).  The
    // default level is offered to the configuration under the key
    // "Log.Source." + name.  Never blocks; does not fail.
    Source(const char* name, Level defaultLevel, int32_t depth = 0);

    // The threshold: statements of a level below it are not built.  With
    // nothing configured, every source's threshold is 1 (Debug).
    Level GetLevel() const;

    // The level test every caller makes before it builds a statement.
    bool Allows(Level level) const { return GetLevel() <= level; }

    const char* Name() const { return name_; }
    int32_t Depth() const { return depth_; }

private:
    const char* name_;
    Level level_;  // 0: not yet resolved
    int32_t depth_;
};

// The log library's own source "Main".
Source& MainSource();

}  // namespace crvn::log
