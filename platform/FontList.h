#pragma once
// The fonts installed on this computer, as the system's font configuration
// (fontconfig, which the drawing layers share) lists them.
//
// Blocks while the configuration is loaded on first use and the font list is
// asked for (anew on every call, so a font installed meanwhile counts).
// Never logs; a configuration that cannot be loaded lists no font.

#include <string>

namespace Kobrinth::Platform {

// True when a font of that family (exact name, under any of the names a
// font gives its family, one per language) is installed; false for "".
bool IsFontFamilyInstalled(const std::string& family);

}  // namespace Kobrinth::Platform
