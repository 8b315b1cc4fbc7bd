#pragma once
// Application bundles as the desktop layer keeps them on Linux: a directory
// "Name.app" holding "Contents/Info.plist" (an XML property list, read with
// platform/PropertyList.h), "Contents/MacOS/<executable>" and
// "Contents/Resources/".
//
// Nothing here blocks beyond reading a small file.  Failures come back as
// false or an empty string.

#include <string>

#include "platform/PropertyList.h"

namespace Kobrinth::Platform {

// The bundle's executable: "Contents/MacOS/" + the Info.plist's
// "CFBundleExecutable" (or, with no Info.plist, the bundle's name without
// ".app"), when that is an executable regular file; "" otherwise.
std::string BundleExecutablePath(const std::string& bundlePath);

// The bundle that holds an executable at "X.app/Contents/MacOS/<file>", or ""
// when the executable lies in no bundle.
std::string BundleOfExecutable(const std::string& executablePath);

// The running program's bundle; for a program that lies in no bundle, the
// folder that holds its executable.  "" when the executable is unknown.
std::string MainBundlePath();

// The running program's executable path ("" when unknown).
std::string MainExecutablePath();

}  // namespace Kobrinth::Platform
