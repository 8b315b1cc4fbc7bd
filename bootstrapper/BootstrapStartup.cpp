// The worker thread's start-up: the thread body with its checks of the
// command line and the environment, the data and log folders, the external
// metadata and the session hash, then the main loop.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/BootstrapInternal.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "core/Base64.h"
#include "core/FileInfo.h"
#include "core/FileLayer.h"
#include "core/Thread.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "log/Log.h"

namespace Bootstrapper {

using DriverInternal::kPathBufferSize;
using DriverInternal::Main;

// Runs the worker thread from its first line to its end. ThreadEntry gets the driver as an untyped
// pointer and enters ThreadMain, which prepares the data folder, the log files, the metadata and
// the session, opens the analytics session and then stays in MainLoop. The order matters:
// analytics needs the session text and whether it was newly generated. Failures on the way are
// posted as errors, and the controller is told of the thread's end in either case.
int32_t Bootstrap::ThreadEntry(void* driver) {
  static_cast<Bootstrap*>(driver)->ThreadMain();
  return 0;
}

namespace {

int32_t DebugCrashThread(void* argument) {
  // The number of seconds travels in the pointer value itself, so there is no memory to own or
  // free; 3 sleeps 3000 ms.
  const auto seconds = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
  Kobrinth::Thread::Sleep(seconds * 1000u);
  // A deliberate fatal signal, so that the crash reporter writes a report.
  std::abort();
}

// The embedded data when it is present, a JSON object and not expired.
bool ReadEmbeddedData(const std::string& text, uint64_t nowMs, json::Object& object) {
  if (text.empty()) return false;
  try {
    // Text that does not parse counts as no embedded data and does not stop the start-up.
    json::Reader::Read(object, text);
  } catch (const std::exception&) {
    return false;
  }
  // Only a string of digits can expire the data. Without the member, or with another type or other
  // characters in it, the data stays valid.
  if (const json::String* expires = json::FindAs<json::String>(object, "expires_at")) {
    const std::string& value = expires->Value();
    // The largest unsigned 64-bit number has 20 digits, so longer text is not treated as a number.
    bool number = !value.empty() && value.size() <= 20;
    for (char c : value) number = number && c >= '0' && c <= '9';
    if (number) {
      errno = 0;
      const unsigned long long expiry = strtoull(value.c_str(), nullptr, 10);
      // errno catches 20-digit values beyond the 64-bit range, which strtoull would otherwise
      // clamp to the maximum. The limit itself is already expired: with an expiry of 1000, the
      // data is valid at 999 and refused at 1000.
      if (errno == 0 && nowMs >= expiry) return false;
    }
  }
  return true;
}

}  // namespace

// The inner try turns a failure into a posted error, the outer one covers a failure of the posting
// itself. Both end before the closing lines, so those run after an error too.
void Bootstrap::ThreadMain() {
  running.exchange(true);
  CRVN_LOG(Main(), crvn::log::kDebug) << "Bootstrapper thread started";
  try {
    try {
      const InstallerArguments& arguments = Arguments();
      if (arguments.crashdelay > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning) << "A crash delay ws set via command line argument.";
        // The thread is detached, so start-up goes on while it sleeps and the abort can fall into
        // any later step.
        Kobrinth::Thread::CreateDetached(&DebugCrashThread,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(arguments.crashdelay)),
                                         "Debug Crash Thread");
      }
      std::string bundlePath = system.host.getBundlePath();
      if (bundlePath.size() > 3072) bundlePath.resize(3072);
      if (bundlePath.size() >= kPathBufferSize) throw BootstrapperException(Errors::kPathTooLong, ErrorDetails());

      // This call and the next may trigger an elevated restart. That only records a state, so the
      // steps below still run before MainLoop is entered.
      CreateDataDirectory();
      SetUpLogging();

      CRVN_LOG(Main(), crvn::log::kInfo) << "Corvane " << (isSetup ? "Setup" : "Launcher") << " "
                                         << (locator ? locator->GetVersionString() : std::string()) << " started. ";
      CRVN_LOG(Main(), crvn::log::kInfo) << "Running from: " << bundlePath;
      const std::string productCode = system.settings.setupProductCode();
      CRVN_LOG(Main(), crvn::log::kInfo) << "Configuration: locale=" << (locator ? locator->locale : std::string())
                                         << " uid=" << (locator ? locator->GetProductCode() : std::string())
                                         << " productCode=" << productCode;
      const std::string reporter = system.reporting.getCrashReporterPath();
      if (reporter.empty()) {
        CRVN_LOG(Main(), crvn::log::kError) << "Couldn't find error reporter.";
      } else {
        CRVN_LOG(Main(), crvn::log::kInfo) << "Crash reporter found at: " << reporter;
      }
      // With a game map both the game and its path are required; one of them alone is refused as
      // well.
      if (system.settings.hasGameMap() && (arguments.game.empty() || arguments.gamepath.empty())) {
        CRVN_LOG(Main(), crvn::log::kError) << "Dirudorozaded launched without the proper arguments!";
        throw NativeException(Errors::kMissingLaunchArguments);
      }
      if (system.host.hasAdminRights()) {
        CRVN_LOG(Main(), crvn::log::kInfo) << "Running as admin";
      }

      // External metadata.
      const std::string embedded = system.host.getEmbeddedData();
      json::Object embeddedObject;
      // The object is to be read only when this is true: expired data returns false although the
      // object has already been filled.
      const bool present = ReadEmbeddedData(embedded, system.host.nowMs(), embeddedObject);
      // Text from the command line wins over the embedded data and is taken as it stands, without
      // encoding it again. BuildRestart passes the member on, so a relaunched run can take this
      // branch.
      if (!arguments.metadata.empty()) {
        metadata = arguments.metadata;
        CRVN_LOG(Main(), crvn::log::kInfo) << "Embedded data found on command line: " << metadata;
      } else {
        metadata.clear();
        if (present) {
          // Base64 writes 4 characters for every 3 bytes begun: 10 bytes give (12 / 3) * 4 = 16.
          // The encoder then reports the length used through capacity, and if it fails the
          // metadata stays empty.
          std::string encoded(((embedded.size() + 2) / 3) * 4, '\0');
          uint32_t capacity = static_cast<uint32_t>(encoded.size());
          if (Kobrinth::Base64::Encode(encoded.data(), &capacity, embedded.data(),
                                       static_cast<uint32_t>(embedded.size()))) {
            encoded.resize(capacity);
            metadata = encoded;
          }
        }
        CRVN_LOG(Main(), crvn::log::kInfo) << "Embedded data found in binary: " << metadata;
      }
      if (locator) locator->externalMetadata = metadata;

      bool generated = false;
      if (!arguments.session.empty()) {
        session = arguments.session;
        CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash found: " << session;
      } else {
        std::string candidate;
        // Expired or unreadable data offers no session either; the candidate then stays empty.
        const json::String* stored = present ? json::FindAs<json::String>(embeddedObject, "session") : nullptr;
        if (stored) candidate = stored->Value();
        InitSessionHash(candidate, generated);
      }

      analytics->StartSession(generated, locator ? locator->locale : std::string(),
                              locator ? locator->GetRegion() : std::string(), session,
                              locator ? locator->dataDirectoryFound : false, isSetup == 1, productCode);

      // The two error arguments are raised only after the analytics session has been opened, and
      // they take the place of MainLoop.
      if (arguments.error > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning)
            << "An error code is set via command line argument. Raising that error now";
        throw BootstrapperException(arguments.error, ErrorDetails());
      }
      if (arguments.agenterror > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning)
            << "An agent error code is set via command line argument. Raising that error now";
        throw AgentException(static_cast<AgentErrors::ErrorCode>(arguments.agenterror), ErrorDetails());
      }
      MainLoop();
    } catch (const BootstrapperException& e) {
      PostException(e);
    } catch (const std::exception& e) {
      // Any other standard exception is wrapped under one error code, with its text kept as the
      // "message" detail.
      ErrorDetails details;
      details["message"] = e.what() != nullptr ? e.what() : "";
      PostException(BootstrapperException(Errors::kUnexpectedException, details));
    }
  } catch (...) {
    // Posting itself failed; the thread still ends in order.
  }
  // Cleared before the controller is woken, so that whoever reads the flag on that signal no
  // longer finds the thread marked as running.
  running.exchange(false);
  CRVN_LOG(Main(), crvn::log::kDebug) << "Bootstrapper thread completed";
  controllerLink->SetThreadDone();
}

// In strict mode a full disk throws and any other failure returns false. Without strict the result
// is true even if no directory exists, so that caller cannot rely on it.
bool Bootstrap::EnsureDirectory(const std::string& path, bool strict) {
  int32_t lastError = 0;
  if (system.files.createDirectory(path, lastError)) return true;
  // A directory that is there counts as success, whatever the creation call reported.
  if (system.files.getPathType(path) == Kobrinth::File::kPathDirectory) return true;
  if (!strict) return true;
  if (lastError == Kobrinth::File::kErrorNoSpace) throw BootstrapperException(Errors::kDiskFull, ErrorDetails());
  return false;
}

bool Bootstrap::CreateDataDirectory() {
  const std::string path = locator ? locator->dataDirectory : std::string();
  const int32_t type = system.files.getPathType(path);
  // A plain file under this name cannot be cured by elevation, so it is an error at once.
  if (type == Kobrinth::File::kPathFile)
    throw BootstrapperException(Errors::kFileInPlaceOfDataDirectory, ErrorDetails{{"filename", path}});
  if (type == Kobrinth::File::kPathNone && !EnsureDirectory(path, true)) {
    // Elevation is chosen only where it can still help: the user lacks the rights, can obtain
    // them, and this run is not already the elevated one. Otherwise the failure is final and names
    // the directory.
    if (system.host.needsElevation() && system.host.canElevate() && !Arguments().elevated) {
      analytics->ReportInvisibleError("Failed to create Corvane directory", "");
      TriggerRestart(RESTART_ELEVATE);
    } else {
      throw BootstrapperException(Errors::kCannotCreateDirectory, ErrorDetails{{"directory", path}});
    }
  }
  // Asked again instead of assumed: after a triggered restart the directory may still be absent.
  return system.files.getPathType(path) == Kobrinth::File::kPathDirectory;
}

void Bootstrap::SetUpLogging() {
  const std::string folder = GetLogDirectory();
  if (RepairPermissions(folder, 0)) TriggerRestart(RESTART_ELEVATE);
  const int32_t type = system.files.getPathType(folder);
  // A file in the folder's place is deleted first, and the folder is created only if that worked.
  // Creation is not strict, so a missing log folder does not end the run.
  if (type == Kobrinth::File::kPathNone || (type == Kobrinth::File::kPathFile && system.files.deleteFile(folder)))
    EnsureDirectory(folder, false);
  system.reporting.addLogFile(folder, std::string(isSetup ? "corvane-setup.log" : "corvane-launcher.log"));
  system.reporting.removeOldLogFiles(folder);
}

// Only setup takes over the candidate, and an empty candidate then replaces the earlier session
// too. A launcher ignores it and keeps what the member holds. In both modes an empty result leads
// to a new random id, and generated tells analytics that the session is new.
void Bootstrap::InitSessionHash(const std::string& candidate, bool& generated) {
  generated = false;
  // A session text travels to the Agent and to relaunched runs: one holding
  // a control character is not taken over.
  if (isSetup && !HasControlCharacters(candidate)) session = candidate;
  if (session.empty()) {
    session = system.host.formatRandomId();
    generated = true;
    CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash generated. hash=" << session;
  } else {
    CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash extracted from process. hash=" << session;
  }
}

}  // namespace Bootstrapper
