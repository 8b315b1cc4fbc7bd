/*
 * Turns the numeric states, restart reasons and progress zones into log names, page names, status
 * keys and bar positions. Each value indexes a constant table by position, so a new enum value
 * needs its entry at the same place in every table for that enum. The named getters check the
 * range first and the stream operators print through them. The text getters return string
 * literals, which are never null and need no freeing.
 */
#include "bootstrapper/States.h"

#include <ostream>
#include <sstream>

namespace Bootstrapper {

namespace {

constexpr const char* kUnknown = "Unknown";

// Shifted by one: entry 0 belongs to state -1, so state 0 is entry 1 and state 13 is entry 14.
constexpr const char* kStateNames[] = {
    "STATE_INVALID_PROGRESS_STATE",
    "STATE_CHECK_ENVIRONMENT",
    "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT",
    "STATE_START_AGENT",
    "STATE_CHECK_AGENT",
    "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",
    "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",
    "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_INSTALL_CLIENT",
    "STATE_SELECT_LANGUAGE",
    "STATE_TRIGGER_RESTART",
    "STATE_EXITING",
};

constexpr const char* kReasonNames[] = {"RESTART_RUN_SETUP", "RESTART_RUN_ORIGINAL", "RESTART_ELEVATE"};

// Value 1 has a placeholder here to keep the later names at their own index.
constexpr const char* kUIStateNames[] = {
    "UISTATE_RUNNING_INVISIBLE",    "Unknown",
    "UISTATE_RUNNING_BOOTSTRAP",    "UISTATE_RUNNING_INTERSTITIAL",
    "UISTATE_RUNNING_INSTALL_INIT", "UISTATE_RUNNING_INSTALL_PROGRESS",
    "UISTATE_RUNNING_ERROR",        "UISTATE_SHUTDOWN",
};

constexpr const char* kUIPageNames[] = {"invisible", "invisible",  "bootstrap", "interstitial",
                                        "landing",   "installing", "error",     "shutdown"};

constexpr const char* kZoneNames[] = {
    "ZONE_NONE",
    "ZONE_VERSIONCHECK",
    "ZONE_REPLACESETUP",
    " ZONE_INSTALLAGENT",
    "ZONE_UPDATEAGENT",
    "ZONE_UPDATECLIENT",
    "ZONE_INSTALLCLIENT_DISC_START",
    "ZONE_INSTALLCLIENT_DISC",
    "ZONE_UPDATECLIENT_DISC",
    "ZONE_INSTALLCLIENT_WEB_START",
    "ZONE_INSTALLCLIENT_WEB",
    "ZONE_UPDATECLIENT_WEB",
    "ZONE_DONE",
};

// One entry more than there are zones, so that zone + 1 also gives the end of the last one. The
// values fall back to 0 at zones 7 and 10, where the disc and web installs start the bar afresh:
// zone 10 runs from 0 to 0.9, zone 11 from 0.9 to 1.
constexpr float kZoneStarts[] = {0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f,
                                 0.0f, 0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

constexpr const char* kZoneKeys[] = {
    "",
    "Checking_Version",
    "Downloading_Setup",
    "Updating_Agent",
    "Updating_Agent",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "Launching_Client",
};

// N is deduced from the array, so the bound follows the table's length. An index of -1 becomes
// 4294967295 and gets the fallback.
template <size_t N>
const char* Lookup(const char* const (&names)[N], int32_t index, const char* fallback) {
  // Compared as unsigned so that negative values fall outside too.
  return static_cast<uint32_t>(index) < N ? names[index] : fallback;
}

}  // namespace

const char* GetStateName(int32_t state) {
  // The table starts at -1 (computed unsigned: INT32_MAX must not overflow).
  const uint32_t index = static_cast<uint32_t>(state) + 1u;
  return index < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[index] : kUnknown;
}

const char* GetRestartReasonName(int32_t reason) { return Lookup(kReasonNames, reason, kUnknown); }
const char* GetUIStateName(int32_t state) { return Lookup(kUIStateNames, state, kUnknown); }
const char* GetUIStatePageName(int32_t state) { return Lookup(kUIPageNames, state, "unknown"); }
const char* GetProgressZoneName(int32_t zone) { return Lookup(kZoneNames, zone, kUnknown); }
const char* GetProgressZoneStatusKey(int32_t zone) { return Lookup(kZoneKeys, zone, ""); }

float GetProgressZoneStart(int32_t zone) {
  constexpr size_t n = sizeof(kZoneStarts) / sizeof(kZoneStarts[0]);
  // 13 passes this check although no ProgressZone has that value.
  return static_cast<uint32_t>(zone) < n ? kZoneStarts[zone] : 0.0f;
}

// Without these overloads the unscoped enums would print as plain numbers, as a raw int32_t still
// does.
std::ostream& operator<<(std::ostream& out, State state) { return out << GetStateName(state); }
std::ostream& operator<<(std::ostream& out, RestartReason reason) { return out << GetRestartReasonName(reason); }
std::ostream& operator<<(std::ostream& out, UIState state) { return out << GetUIStateName(state); }
std::ostream& operator<<(std::ostream& out, ProgressZone zone) { return out << GetProgressZoneName(zone); }

std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& arguments) {
  out << '{';
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out << ", ";
    out << '[' << i << "]=" << arguments[i];
  }
  return out << '}';
}

// Argument-dependent lookup does not find the vector operator from outside this namespace; this
// function can be called there by its qualified name.
std::string FormatArgumentVector(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  out << arguments;
  return out.str();
}

}  // namespace Bootstrapper
