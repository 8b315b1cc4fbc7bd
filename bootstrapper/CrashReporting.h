#pragma once
// Registration of the crash handler, as the locator, the driver and the
// update handler make it: the error-reporter application is looked for
// beside the running bundle and in the given folder, and at the first place
// where it exists the program's crash-information callback is registered.
//
// The crash handler behind it is reached through CrashHandlerOperations.
// Until the crash capture is linked in, the operations only record: the
// reporter path is kept, and registrations are counted, so that tests and
// the start-up's log line see what a registration found.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper {

// The name of the error reporter's bundle.
extern const char* const kErrorReporterName;  // "Kobrinth Error.app"

// The fields of a crash report that the program fills.
struct CrashInfoFields {
  int32_t projectId = -1;
  std::string application;
  std::string buildNumber;
  std::string module;
  int32_t priority = -1;
  int32_t platform = 2;
};

using CrashInfoCallback = std::function<void(CrashInfoFields& info)>;

// The crash handler's side of the registration.
struct CrashHandlerOperations {
  // Stores the path and answers true when it names an existing directory;
  // otherwise keeps the previous path and answers false.
  std::function<bool(const std::string& path)> setReporterPath;
  std::function<std::string()> getReporterPath;
  // Stores the callback and installs the crash capture.
  std::function<bool(CrashInfoCallback callback)> registerHandler;
};

// The operations in use, and replacing them (empty members keep the
// recording ones).
CrashHandlerOperations& GetCrashHandlerOperations();
void SetCrashHandlerOperations(CrashHandlerOperations operations);

// Offers, in order, the running bundle's Contents/MacOS folder, the folder
// holding the bundle, that folder's parent and `folder`, each joined with
// the reporter's name; registers FillCrashInfo at the first one accepted.
void RegisterCrashReporter(const std::string& folder);
// The candidate places, in the order they are offered (paths of at most 1023 characters).
std::vector<std::string> GetCrashReporterCandidates(const std::string& bundlePath, const std::string& folder);

// The program's crash information: project 127, the bundle's name, its
// version, module "Bootstrapper", priority -1, platform 2.
void FillCrashInfo(CrashInfoFields& info);

// The reporter path the crash handler holds ("" when none was found).
std::string GetCrashReporterPath();

// Tests: the recording handler's registrations so far, and forgetting them
// (with the reporter path).
int32_t GetCrashRegistrationCount();
void ResetCrashReporting();

}  // namespace Bootstrapper
