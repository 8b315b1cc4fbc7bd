#pragma once
// Test support of the services suites: a controller without a window (the
// GUI suites' recording fakes), and small file helpers.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "bootstrapper/GuiController.h"
#include "bootstrapper/GuiServices.h"
#include "bootstrapper/tests/GuiFakes.h"

namespace servicestest {

struct RigHolder {
  guitest::Rig rig;
};

// A controller with the GUI suites' recording fakes; the services suites
// use only its worker-facing fields (quit flag, progress zone).
class FakeController : private RigHolder, public guitest::RecordingController {
 public:
  FakeController()
      : RecordingController(rig, [](const std::string&) { return std::unique_ptr<Bootstrapper::GuiScreen>(); }) {}
};

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace servicestest
