#pragma once
// The enumerations of the bootstrapper's two state machines and of its
// progress bar, with the names their printers write (any other value prints
// "Unknown"), and the printer of argument vectors used by the restart and
// launch logging.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Bootstrapper {

// The driver's states.
enum State : int32_t {
  STATE_INVALID_PROGRESS_STATE = -1,
  STATE_CHECK_ENVIRONMENT = 0,
  STATE_UPDATE_BOOTSTRAPPER = 1,
  STATE_EXTRACT_AGENT = 2,
  STATE_START_AGENT = 3,
  STATE_CHECK_AGENT = 4,
  STATE_UPDATE_AGENT = 5,
  STATE_CHECK_CLIENT = 6,
  STATE_UPDATE_CLIENT = 7,
  STATE_LAUNCH_CLIENT = 8,
  STATE_CHECK_UNREGISTERED_CLIENT = 9,
  STATE_INSTALL_CLIENT = 10,
  STATE_SELECT_LANGUAGE = 11,
  STATE_TRIGGER_RESTART = 12,
  STATE_EXITING = 13,
};

// Why a bootstrapper is relaunched.
enum RestartReason : int32_t {
  RESTART_RUN_SETUP = 0,     // the installed setup bootstrapper
  RESTART_RUN_ORIGINAL = 1,  // the bootstrapper that started this one (or this bundle again)
  RESTART_ELEVATE = 2,       // this bundle again, with administrator rights
};

// The controller's screen states.
enum UIState : int32_t {
  UISTATE_RUNNING_INVISIBLE = 0,
  UISTATE_RUNNING_LANGUAGE = 1,  // prints "Unknown"
  UISTATE_RUNNING_BOOTSTRAP = 2,
  UISTATE_RUNNING_INTERSTITIAL = 3,
  UISTATE_RUNNING_INSTALL_INIT = 4,
  UISTATE_RUNNING_INSTALL_PROGRESS = 5,
  UISTATE_RUNNING_ERROR = 6,
  UISTATE_SHUTDOWN = 7,
};

// The phases of the work, each with its share of the one progress bar.
enum ProgressZone : int32_t {
  ZONE_NONE = 0,
  ZONE_VERSIONCHECK = 1,
  ZONE_REPLACESETUP = 2,
  ZONE_INSTALLAGENT = 3,
  ZONE_UPDATEAGENT = 4,
  ZONE_UPDATECLIENT = 5,
  ZONE_INSTALLCLIENT_DISC_START = 6,
  ZONE_INSTALLCLIENT_DISC = 7,
  ZONE_UPDATECLIENT_DISC = 8,
  ZONE_INSTALLCLIENT_WEB_START = 9,
  ZONE_INSTALLCLIENT_WEB = 10,
  ZONE_UPDATECLIENT_WEB = 11,
  ZONE_DONE = 12,
};

// The printed names ("Unknown" for any other value).
const char* GetStateName(int32_t state);
const char* GetRestartReasonName(int32_t reason);
const char* GetUIStateName(int32_t state);
const char* GetProgressZoneName(int32_t zone);  // zone 3 reads " ZONE_INSTALLAGENT"
// Short page name of a UI state ("invisible", ..., "unknown").
const char* GetUIStatePageName(int32_t state);
// Where a zone begins on the bar (zone 0..13; 13 is only the end of
// ZONE_DONE); a zone ends where the next one begins.  0 outside.
float GetProgressZoneStart(int32_t zone);
// The string-table key of a zone's status line ("" for none).
const char* GetProgressZoneStatusKey(int32_t zone);

std::ostream& operator<<(std::ostream& out, State state);
std::ostream& operator<<(std::ostream& out, RestartReason reason);
std::ostream& operator<<(std::ostream& out, UIState state);
std::ostream& operator<<(std::ostream& out, ProgressZone zone);

// "{[0]=a, [1]=b}"; "{}" for an empty vector.
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& arguments);
std::string FormatArgumentVector(const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
