#pragma once
// Test support of the services suites: a controller without a window or a
// driver (only its worker-facing fields are used), and small file helpers.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "bootstrapper/GuiController.h"
#include "bootstrapper/GuiServices.h"

namespace servicestest {

class NullServices : public Bootstrapper::GuiServices {
 public:
  std::string GetString(const std::string& key) override { return "{" + key + "}"; }
  std::string GetLocale() override { return "enUS"; }
  void SetLocale(const std::string&) override {}
  std::string FormatByteSize(uint64_t, bool) override { return ""; }
  bool MapResourceName(std::string&) override { return false; }
  bool IsPyrrantTool() override { return false; }
  bool HasGameMap() override { return false; }
  bool HasInterstitialScreen() override { return false; }
  std::string GetRedirectHost() override { return ""; }
  void SetPreference(const std::string&, const std::string&, const std::string&) override {}
  uint64_t GetAvailableSpace(const std::string&) override { return 0; }
  bool OpenURL(const std::string&) override { return false; }
  int32_t FindVersionedBundle(int32_t) override { return -1; }
  void ReportInstallStep(const std::string&, const std::string&, int32_t, int32_t) override {}
  void ReportErrorString(int32_t, const std::string&, const std::string&) override {}
  void ReportStop() override {}
};

inline Bootstrapper::GuiDependencies NullDependencies() {
  Bootstrapper::GuiDependencies d;
  d.makeDriver = [](Bootstrapper::GuiController*) { return std::shared_ptr<Bootstrapper::GuiDriver>(); };
  d.makeServices = [](std::shared_ptr<Bootstrapper::Locator>) {
    return std::shared_ptr<Bootstrapper::GuiServices>(std::make_shared<NullServices>());
  };
  d.clockMs = [] { return 0u; };
  return d;
}

class FakeController : public Bootstrapper::GuiController {
 public:
  FakeController() : GuiController(NullDependencies()) {}
  void OnScreenLoaded() override {}
  bool ChooseFolder(std::string&, const std::string&) override { return false; }
  void UpdateBootstrapProgress() override {}
  void UpdateErrorScreen() override {}
  void Refresh() override {}
  void ShowMessageBox() override {}
  void Terminate() override {}
  void UpdateWindowTitle() override {}
  void CloseWindow() override {}
  void DragWindow(float, float) override {}
  void ToggleMiniaturize() override {}
  std::unique_ptr<Bootstrapper::GuiScreen> LoadScreen(const std::string&) override { return nullptr; }
  void RefreshDefaultFace() override {}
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
