/*
 * Everything a test controller asks of its surroundings ends in public fields: the fakes append
 * arguments to vectors or raise counters, and answer queries from fields a test may set
 * beforehand. Rig holds one driver, one services object and a clock value, and wraps them in the
 * factories a GuiController is constructed with, so the test keeps handles to the same objects
 * those factories give out. RecordingController passes these dependencies to the real base class
 * and overrides its platform operations, leaving the base logic to run. The usual order is to set
 * fields, drive the controller, then compare the records.
 */
#pragma once
// Recording stand-ins of the controller's driver and services, and a
// controller whose platform operations only record, for the controller's and
// the toolkit's tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/GuiController.h"

namespace guitest {

struct FakeDriver : Bootstrapper::GuiDriver {
  void Start() override { ++starts; }
  // Asking does not stop the fake: the answer stays false, and IsThreadRunning stays true, until
  // the test sets stopped itself. That lets a test hold the controller in the waiting state for
  // several requests.
  bool RequestExit() override {
    ++exitRequests;
    return stopped;
  }
  bool IsThreadRunning() override { return !stopped; }
  bool IsSetupMode() override { return setup; }
  // Null is enough here because the makeServices factory in Rig ignores the locator it receives.
  std::shared_ptr<Bootstrapper::Locator> GetLocator() override { return nullptr; }
  void NoticeQuit() override { ++quitNotices; }
  void OnLocaleSelected() override { ++localeSelected; }
  void SetCreateShortcut(bool create) override { shortcuts.push_back(create); }
  void FinishInstallConfiguration() override { ++finished; }
  void SetInstallFormInfo(const std::string& path) override { installPaths.push_back(path); }

  bool setup = true;
  bool stopped = false;
  int starts = 0, exitRequests = 0, localeSelected = 0, finished = 0, quitNotices = 0;
  std::vector<bool> shortcuts;
  std::vector<std::string> installPaths;
};

struct FakeServices : Bootstrapper::GuiServices {
  // A key without an entry comes back in braces, "title" as "{title}", so tests can check which
  // text was looked up without filling the table. An entry holding an empty text is returned as
  // empty.
  std::string GetString(const std::string& key) override {
    auto found = strings.find(key);
    return found == strings.end() ? "{" + key + "}" : found->second;
  }
  std::string GetLocale() override { return locale; }
  void SetLocale(const std::string& value) override {
    locale = value;
    localeHistory.push_back(value);
  }
  // Plain byte counts keep expectations exact: 5000 gives "5000B", and 0 gives "--" or "0B"
  // depending on dashIfZero.
  std::string FormatByteSize(uint64_t size, bool dashIfZero) override {
    if (size == 0 && dashIfZero) return "--";
    return std::to_string(size) + "B";
  }
  // The name is both input and output; it is rewritten only on a hit and keeps its old text when
  // the answer is false.
  bool MapResourceName(std::string& name) override {
    auto found = resourceMap.find(name);
    if (found == resourceMap.end()) return false;
    name = found->second;
    return true;
  }
  bool IsPyrrantTool() override { return pyrrant; }
  bool HasGameMap() override { return gameMap; }
  bool HasInterstitialScreen() override { return interstitial; }
  std::string GetRedirectHost() override { return "redirect.test"; }
  std::string MakeErrorUrl(const std::string& code) override {
    return "http://redirect.test/App/" + locale + "/setup/error/" + code;
  }
  void SetPreference(const std::string& section, const std::string& key, const std::string& value) override {
    preferences.push_back(section + "/" + key + "=" + value);
  }
  uint64_t GetAvailableSpace(const std::string& path) override {
    spaceQueries.push_back(path);
    return freeSpace;
  }
  bool OpenURL(const std::string& address) override {
    urls.push_back(address);
    return true;
  }
  // The mask is compared as a whole, not bit by bit: 1 gives 11, while 2 or a combined 3 gives 22.
  int32_t FindVersionedBundle(int32_t kindMask) override { return kindMask == 1 ? 11 : 22; }
  // Steps, errors and stops share one list, so a test can also check their order relative to each
  // other.
  void ReportInstallStep(const std::string& step, const std::string& page, int32_t v1, int32_t v2) override {
    reports.push_back("step " + step + " " + page + " " + std::to_string(v1) + " " + std::to_string(v2));
  }
  void ReportErrorString(int32_t kind, const std::string& code, const std::string& extra) override {
    reports.push_back("error " + std::to_string(kind) + " " + code + " [" + extra + "]");
  }
  void ReportStop() override { reports.push_back("stop"); }

  std::map<std::string, std::string> strings;
  std::map<std::string, std::string> resourceMap;
  std::string locale = "enUS";
  std::vector<std::string> localeHistory;
  bool pyrrant = false, gameMap = false, interstitial = false;
  uint64_t freeSpace = 5000;
  std::vector<std::string> preferences, urls, reports, spaceQueries;
};

// The fakes, the clock and the screen factory a test controller is made with.
struct Rig {
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  uint32_t nowMs = 1000;

  Bootstrapper::GuiDependencies Dependencies() {
    Bootstrapper::GuiDependencies d;
    auto drv = driver;
    auto svc = services;
    d.makeDriver = [drv](Bootstrapper::GuiController*) { return drv; };
    d.makeServices = [svc](std::shared_ptr<Bootstrapper::Locator>) { return svc; };
    // The lambda reads nowMs through the Rig's address, so advancing it shows at the next clock
    // call. The Rig must therefore stay in place and outlive every controller made from it.
    d.clockMs = [this] { return nowMs; };
    return d;
  }
};

// A controller whose platform operations record what was asked.
class RecordingController : public Bootstrapper::GuiController {
 public:
  using ScreenFactory = std::function<std::unique_ptr<Bootstrapper::GuiScreen>(const std::string&)>;

  RecordingController(Rig& rig, ScreenFactory factory)
      : GuiController(rig.Dependencies()), factory_(std::move(factory)) {}

  void OnScreenLoaded() override { calls.push_back("OnScreenLoaded " + currentScreenName); }
  // The incoming path is recorded before it is replaced. With folderChoice "/games" and folder
  // name "X" the path becomes "/games/X"; an empty folderChoice plays a cancelled dialog and
  // leaves the path alone.
  bool ChooseFolder(std::string& path, const std::string& folderName) override {
    calls.push_back("ChooseFolder " + path + " " + folderName);
    if (!folderChoice.empty()) {
      path = folderChoice + "/" + folderName;
      return true;
    }
    return false;
  }
  // This and the other counted operations do not appear in calls, so Count cannot find them.
  void UpdateBootstrapProgress() override { ++bootstrapUpdates; }
  void UpdateErrorScreen() override { ++errorUpdates; }
  void Refresh() override { ++refreshes; }
  void ShowMessageBox() override { calls.push_back("ShowMessageBox"); }
  void Terminate() override { calls.push_back("Terminate"); }
  void UpdateWindowTitle() override { calls.push_back("UpdateWindowTitle"); }
  // The record is made first, so whatever RequestQuit causes to be recorded follows "CloseWindow"
  // in calls.
  void CloseWindow() override {
    calls.push_back("CloseWindow");
    RequestQuit();
  }
  void DragWindow(float x, float y) override { calls.push_back("DragWindow"); }
  void ToggleMiniaturize() override { calls.push_back("ToggleMiniaturize"); }
  // The load is counted before the factory runs, so an attempt that yields no screen counts too.
  std::unique_ptr<Bootstrapper::GuiScreen> LoadScreen(const std::string& name) override {
    ++loads[name];
    return factory_(name);
  }
  void RefreshDefaultFace() override { ++faceRefreshes; }

  // Compares whole entries, so arguments must be included: "OnScreenLoaded main" matches,
  // "OnScreenLoaded" alone does not.
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

  std::vector<std::string> calls;
  std::map<std::string, int> loads;
  std::string folderChoice;
  int bootstrapUpdates = 0, errorUpdates = 0, refreshes = 0, faceRefreshes = 0;

 private:
  ScreenFactory factory_;
};

}  // namespace guitest
