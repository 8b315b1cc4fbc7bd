/*
 * Looks for the error reporter in up to four places and, at the first one accepted, registers
 * FillCrashInfo to describe the program in a crash report. The calls go through a replaceable set
 * of operations; the default set forwards to CrashHandler and also records the path, the callback
 * and the number of registrations. Where both mutexes are held, the one for the operations is
 * taken before the recorder's, and new code must keep that order.
 */
#include "bootstrapper/CrashReporting.h"

#include <mutex>

#include "bootstrapper/Version.h"
#include "core/Path.h"
#include "crash/CrashHandler.h"
#include "platform/Bundle.h"
#include "platform/FileStatus.h"

namespace Bootstrapper {

const char* const kErrorReporterName = "Kobrinth Error.app";

namespace {

// Paths handed to the core are built in buffers of this size.
constexpr size_t kPathBufferSize = 1024;

struct RecordingHandler {
  std::mutex mutex;
  std::string reporterPath;
  CrashInfoCallback callback;
  int32_t registrations = 0;
};

RecordingHandler& Recorder() {
  static RecordingHandler handler;
  return handler;
}

CrashHandlerOperations RecordingOperations() {
  CrashHandlerOperations operations;
  operations.setReporterPath = [](const std::string& path) {
    // The folder test comes first, so a candidate that does not exist is never offered to the
    // crash handler. The path is recorded only after the handler has taken it, so a refusal leaves
    // the earlier one in place.
    if (!Kobrinth::Platform::IsFolder(path)) return false;
    // The crash handler accepts only a reporter nobody else can change.
    if (!CrashHandler::Instance().SetReporterPath(path)) return false;
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    Recorder().reporterPath = path;
    return true;
  };
  operations.getReporterPath = [] {
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    return Recorder().reporterPath;
  };
  operations.registerHandler = [](CrashInfoCallback callback) {
    // The lambda holds its own copy of the callback, because the parameter is moved into the
    // record further down. With an empty callback the report gets the defaults of CrashInfoFields.
    CrashHandler::Instance().Register([callback](CrashInfo& info) {
      CrashInfoFields fields;
      if (callback) callback(fields);
      info.projectId = fields.projectId;
      CopyField(info.application, fields.application);
      CopyField(info.buildNumber, fields.buildNumber);
      CopyField(info.module, fields.module);
      info.priority = fields.priority;
      info.platform = fields.platform;
    });
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    Recorder().callback = std::move(callback);
    ++Recorder().registrations;
    return true;
  };
  return operations;
}

std::mutex& OperationsMutex() {
  static std::mutex mutex;
  return mutex;
}

CrashHandlerOperations& Operations() {
  static CrashHandlerOperations operations = RecordingOperations();
  return operations;
}

// Removes one separator at most: "/A/B/" becomes "/A/B", and "/" becomes empty.
std::string StripTrailingSeparator(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The folder part of a path, keeping its separator ("" when there is none).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

using Kobrinth::Path::JoinPath;

std::string BundleFileName(const std::string& bundlePath) {
  const std::string stripped = StripTrailingSeparator(bundlePath);
  const size_t slash = stripped.find_last_of("/\\");
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

}  // namespace

CrashHandlerOperations& GetCrashHandlerOperations() { return Operations(); }

void SetCrashHandlerOperations(CrashHandlerOperations operations) {
  std::lock_guard<std::mutex> lock(OperationsMutex());
  // Calling an empty std::function throws, so the gaps are filled here and callers can invoke all
  // three members without testing them.
  CrashHandlerOperations recording = RecordingOperations();
  if (!operations.setReporterPath) operations.setReporterPath = recording.setReporterPath;
  if (!operations.getReporterPath) operations.getReporterPath = recording.getReporterPath;
  if (!operations.registerHandler) operations.registerHandler = recording.registerHandler;
  Operations() = std::move(operations);
}

std::vector<std::string> GetCrashReporterCandidates(const std::string& bundlePath, const std::string& folder) {
  std::vector<std::string> candidates;
  // For "/A/B/X.app" the bundle folder is "/A/B/" and the parent "/A/". The separator has to be
  // stripped before the second step, or FolderOf would return the same folder again.
  const std::string bundleFolder = FolderOf(StripTrailingSeparator(bundlePath));
  const std::string parentFolder = FolderOf(StripTrailingSeparator(bundleFolder));
  const std::string places[] = {
      JoinPath(JoinPath(JoinPath(bundlePath, "Contents"), "MacOS"), kErrorReporterName),
      JoinPath(bundleFolder, kErrorReporterName),
      JoinPath(parentFolder, kErrorReporterName),
      JoinPath(StripTrailingSeparator(folder), kErrorReporterName),
  };
  for (const std::string& place : places) {
    // A place that does not fit the core's path buffer is passed over
    // rather than cut to some other path.
    if (place.size() < kPathBufferSize && place != kErrorReporterName) candidates.push_back(place);
  }
  return candidates;
}

void RegisterCrashReporter(const std::string& folder) {
  // The operations are copied and the lock released before they are called, so an operation may
  // itself use the functions here that take this mutex, which is not recursive.
  CrashHandlerOperations operations;
  {
    std::lock_guard<std::mutex> lock(OperationsMutex());
    operations = Operations();
  }
  for (const std::string& candidate : GetCrashReporterCandidates(Kobrinth::Platform::MainBundlePath(), folder)) {
    if (operations.setReporterPath(candidate)) {
      operations.registerHandler(&FillCrashInfo);
      return;
    }
  }
}

void FillCrashInfo(CrashInfoFields& info) {
  const std::string bundlePath = Kobrinth::Platform::MainBundlePath();
  std::string name = BundleFileName(bundlePath);
  // Cuts at the last dot only, so "My.Tool.app" is reported as "My.Tool".
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  Version version;
  Version::ReadBundleVersion(bundlePath, version);
  info.projectId = 127;
  info.application = name;
  info.buildNumber = "Bootstrapper " + version.ToString();
  info.module = "Bootstrapper";
  info.priority = -1;
  info.platform = 2;
}

std::string GetCrashReporterPath() {
  std::lock_guard<std::mutex> lock(OperationsMutex());
  // Runs with the operations mutex held, so a replacement for getReporterPath must not call back
  // into a function that takes it.
  return Operations().getReporterPath();
}

// Counts what the recording registerHandler saw; registrations made through a replacement are not
// included.
int32_t GetCrashRegistrationCount() {
  std::lock_guard<std::mutex> lock(Recorder().mutex);
  return Recorder().registrations;
}

// Puts back the default operations and empties the record, one lock after the other. Nothing is
// undone in CrashHandler itself.
void ResetCrashReporting() {
  {
    std::lock_guard<std::mutex> lock(OperationsMutex());
    Operations() = RecordingOperations();
  }
  std::lock_guard<std::mutex> lock(Recorder().mutex);
  Recorder().reporterPath.clear();
  Recorder().callback = nullptr;
  Recorder().registrations = 0;
}

}  // namespace Bootstrapper
