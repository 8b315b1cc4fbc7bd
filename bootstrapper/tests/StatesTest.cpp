// The printed names of the states, restart reasons, UI states and progress
// zones, and the argument-vector printer.
#include "bootstrapper/States.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Bootstrapper {
namespace {

// Pins the exact texts and numbers behind the bootstrapper's enums, plus the layout of a printed
// argument vector. Most checks pass plain integers instead of enumerators, so renumbering a value
// fails here just as renaming it does. Numbers without a name must give a fallback text, which is
// why rows beyond both ends of the ranges are included. The tests share no state and can run in
// any order.
TEST(StatesTest, StateNames) {
  const std::pair<int, const char*> names[] = {
      {-1, "STATE_INVALID_PROGRESS_STATE"},
      {0, "STATE_CHECK_ENVIRONMENT"},
      {1, "STATE_UPDATE_BOOTSTRAPPER"},
      {2, "STATE_EXTRACT_AGENT"},
      {3, "STATE_START_AGENT"},
      {4, "STATE_CHECK_AGENT"},
      {5, "STATE_UPDATE_AGENT"},
      {6, "STATE_CHECK_CLIENT"},
      {7, "STATE_UPDATE_CLIENT"},
      {8, "STATE_LAUNCH_CLIENT"},
      {9, "STATE_CHECK_UNREGISTERED_CLIENT"},
      {10, "STATE_INSTALL_CLIENT"},
      {11, "STATE_SELECT_LANGUAGE"},
      {12, "STATE_TRIGGER_RESTART"},
      {13, "STATE_EXITING"},
      {14, "Unknown"},
      {-2, "Unknown"},
      {INT32_MIN, "Unknown"},
      {INT32_MAX, "Unknown"},
  };
  for (const auto& [value, name] : names) {
    std::ostringstream out;
    out << static_cast<State>(value);
    // Several rows expect the same "Unknown", so the number is added to the message to tell which
    // row failed.
    EXPECT_EQ(out.str(), name) << value;
  }
}

TEST(StatesTest, RestartReasonNames) {
  const std::pair<int, const char*> names[] = {
      {0, "RESTART_RUN_SETUP"}, {1, "RESTART_RUN_ORIGINAL"}, {2, "RESTART_ELEVATE"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [value, name] : names) {
    std::ostringstream out;
    out << static_cast<RestartReason>(value);
    EXPECT_EQ(out.str(), name) << value;
  }
}

TEST(StatesTest, UIStateAndPageNames) {
  EXPECT_STREQ(GetUIStateName(0), "UISTATE_RUNNING_INVISIBLE");
  // The numbering has a gap: 1 has no state name although 0 and 5 do.
  EXPECT_STREQ(GetUIStateName(1), "Unknown");
  EXPECT_STREQ(GetUIStateName(5), "UISTATE_RUNNING_INSTALL_PROGRESS");
  EXPECT_STREQ(GetUIStateName(7), "UISTATE_SHUTDOWN");
  EXPECT_STREQ(GetUIStateName(8), "Unknown");
  EXPECT_STREQ(GetUIStateName(-1), "Unknown");
  // Page names don't mirror the state names: 1 has a page but no state name, and the fallback here
  // is lower case.
  EXPECT_STREQ(GetUIStatePageName(1), "invisible");
  EXPECT_STREQ(GetUIStatePageName(4), "landing");
  EXPECT_STREQ(GetUIStatePageName(8), "unknown");
}

TEST(StatesTest, ProgressZones) {
  std::ostringstream out;
  out << ZONE_INSTALLAGENT;
  // The leading space belongs to the streamed form; the plain name getter returns its text without
  // one.
  EXPECT_EQ(out.str(), " ZONE_INSTALLAGENT");
  EXPECT_STREQ(GetProgressZoneName(12), "ZONE_DONE");
  EXPECT_STREQ(GetProgressZoneName(13), "Unknown");
  EXPECT_FLOAT_EQ(GetProgressZoneStart(ZONE_REPLACESETUP), 0.05f);
  EXPECT_FLOAT_EQ(GetProgressZoneStart(ZONE_UPDATECLIENT_WEB), 0.9f);
  // 13 has no name but still has a start, 1.0, the top of the scale; 14 drops to 0.0.
  EXPECT_FLOAT_EQ(GetProgressZoneStart(13), 1.0f);
  EXPECT_FLOAT_EQ(GetProgressZoneStart(14), 0.0f);
  EXPECT_STREQ(GetProgressZoneStatusKey(3), "Updating_Agent");
  // A zone without a status text gives an empty string, and EXPECT_STREQ would fail on a null
  // pointer.
  EXPECT_STREQ(GetProgressZoneStatusKey(9), "");
  EXPECT_STREQ(GetProgressZoneStatusKey(12), "Launching_Client");
}

TEST(StatesTest, ArgumentVectorPrinter) {
  EXPECT_EQ(FormatArgumentVector({}), "{}");
  EXPECT_EQ(FormatArgumentVector({"a"}), "{[0]=a}");
  // An empty argument keeps its index and shows nothing after the equals sign, and values with
  // spaces are not quoted.
  EXPECT_EQ(FormatArgumentVector({"--cmdver=1", "", "x y"}), "{[0]=--cmdver=1, [1]=, [2]=x y}");
}

}  // namespace
}  // namespace Bootstrapper
