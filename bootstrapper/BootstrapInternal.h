#pragma once
// What the driver's files (Bootstrap.cpp, BootstrapStartup.cpp,
// BootstrapRecovery.cpp, BootstrapStates.cpp, BootstrapRestart.cpp) share,
// not for other callers.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/String.h"
#include "log/Log.h"

namespace Bootstrapper::DriverInternal {

inline crvn::log::Source& Main() { return crvn::log::MainSource(); }

// Paths handed to the core are built in buffers of this size.
inline constexpr size_t kPathBufferSize = 1024;

inline bool EqualNoCase(const std::string& a, const std::string& b) {
  return Kobrinth::String::EqualNoCase(std::string_view(a), std::string_view(b));
}

}  // namespace Bootstrapper::DriverInternal
