#pragma once
// Application bundles as the desktop layer keeps them on Linux: a directory
// "Name.app" holding "Contents/Info.plist" (an XML property list),
// "Contents/MacOS/<executable>" and "Contents/Resources/".  Also the XML
// property-list files of string values that the core writes and reads.
//
// Nothing here blocks beyond reading or writing a small file.  Failures come
// back as false or an empty string.

#include <map>
#include <string>

namespace Kobrinth::Platform {

using StringDictionary = std::map<std::string, std::string>;

// Reads the top-level dictionary of an XML property list, keeping the
// entries whose value is a string (nested values are skipped).  False when
// the file cannot be read or is not a well-formed property list.
bool ReadPropertyListStrings(const std::string& path, StringDictionary& out);

// Writes the dictionary as an XML property list of strings: to a temporary
// file first, then renamed over `path`, so a reader never sees half a file.
// Every text reads back unchanged (a carriage return too); a text that XML
// cannot carry (invalid UTF-8, control characters other than tab, line feed
// and carriage return) fails the whole write, says why in `error` and
// leaves the file as it was.
bool WritePropertyListStrings(const std::string& path, const StringDictionary& values,
                              std::string* error = nullptr);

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
