// The program without a window: the controller's platform operations print
// on the terminal instead of drawing.  Each tick (every 0.33 s) prints the
// progress zone, the percentage and the status text when they changed, the
// screens the controller enters and a posted error; the program ends when
// the controller terminates it, with exit code 0 after a run without an
// error and 1 after an error.
//
//   corvane-setup-headless [--option=value ...]   (the program's own options)
//
// KOB_HEADLESS_WRITE_BACK=every-write in the environment makes the partial
// files write their chunk record back at every write instead of every 28 s,
// so that a suite can kill a run mid-download and know what it had recorded.
//
// KOB_HEADLESS_HOLD_AT=<zone>/<moment>[/<percent>] (a progress zone name such
// as ZONE_INSTALLAGENT; a package moment "fetched", "stored" or "extracted")
// stops the driver's thread for good at that moment of a package's
// installation (for "fetched": once that much of it is stored) after
// printing "holding at <zone>/<moment>", so that a suite can kill the run
// exactly there.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bootstrapper/GuiController.h"
#include "bootstrapper/GuiScreen.h"
#include "bootstrapper/GuiServices.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/ProgramEntry.h"
#include "bootstrapper/States.h"
#include "bootstrapper/UpdateHandler.h"
#include "streaming/PartialFileBase.h"

namespace Bootstrapper {
namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

// A write-back clock that moves on by a minute at every reading: every
// write finds the last write-back long past.
std::atomic<uint64_t> g_writeBackClock{0};

uint64_t EveryWriteClock() { return g_writeBackClock.fetch_add(60000) + 60000; }

std::string g_holdZone, g_holdMoment;
float g_holdFraction = 0.0f;

void HoldAt(int32_t zone, const char* moment, float fraction) {
  std::string name = GetProgressZoneName(zone);
  name.erase(0, name.find_first_not_of(' '));  // zone 3's name starts with a space
  if (g_holdZone != name || g_holdMoment != moment || fraction < g_holdFraction) return;
  fprintf(stdout, "holding at %s/%s\n", g_holdZone.c_str(), g_holdMoment.c_str());
  fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void InstallTestSeams() {
  const char* writeBack = std::getenv("KOB_HEADLESS_WRITE_BACK");
  if (writeBack && std::strcmp(writeBack, "every-write") == 0) Kobrinth::Storage::SetWriteBackClock(&EveryWriteClock);
  if (const char* hold = std::getenv("KOB_HEADLESS_HOLD_AT")) {
    const std::string text = hold;
    const size_t first = text.find('/');
    if (first != std::string::npos) {
      const size_t second = text.find('/', first + 1);
      g_holdZone = text.substr(0, first);
      g_holdMoment = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos)
        g_holdFraction = static_cast<float>(std::atof(text.c_str() + second + 1) / 100.0);
      SetPackageMomentHook(&HoldAt);
    }
  }
}

// A screen that keeps the texts the controller writes and has no elements
// of its own beyond them.
class ConsoleScreen : public GuiScreen {
 public:
  bool HasElement(const std::string& id) const override { return texts.count(id) != 0; }
  bool IsVisible(const std::string& id) const override { return hidden.count(id) == 0; }
  void SetVisible(const std::string& id, bool visible) override {
    if (visible) {
      hidden.erase(id);
    } else {
      hidden[id] = true;
    }
  }
  std::string GetText(const std::string& id) const override {
    auto found = texts.find(id);
    return found == texts.end() ? std::string() : found->second;
  }
  void SetText(const std::string& id, const std::string& text) override { texts[id] = text; }
  void SetAlternate(const std::string&, bool) override {}
  bool IsAlternate(const std::string&) const override { return false; }
  int32_t GetButtonState(const std::string&) const override { return 0; }
  void SetButtonState(const std::string&, int32_t) override {}
  bool IsSelected(const std::string&) const override { return false; }
  bool Select(const std::string&) override { return false; }
  void SetProgress(const std::string&, double) override {}
  double GetProgress(const std::string&) const override { return 0.0; }
  std::string GetUrl(const std::string&) const override { return std::string(); }
  void Localize() override {}
  void BindActions(const GuiActionLookup&) override {}
  void SetPanelChangeHandler(std::function<void(const std::string&, bool)>) override {}

 private:
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> hidden;
};

class ConsoleController : public GuiController {
 public:
  static std::shared_ptr<ConsoleController> Create() {
    return std::shared_ptr<ConsoleController>(new ConsoleController());
  }

  void OnScreenLoaded() override { Print("screen " + currentScreenName); }
  bool ChooseFolder(std::string&, const std::string&) override { return false; }
  void UpdateBootstrapProgress() override {}
  void UpdateErrorScreen() override {
    const std::string code = GetErrorCodeText();
    if (code == lastErrorCode) return;
    lastErrorCode = code;
    failed = true;
    Print("error " + code + ": " + GetErrorMessage());
    // Nobody reads the error screen here: close it as its user would.
    RequestQuit();
  }
  void Refresh() override {
    const int32_t zone = progressZone.load();
    const int percent = static_cast<int>(progress.load() * 100.0f + 0.5f);
    const std::string status = GetStatusText();
    if (zone == lastZone && percent == lastPercent && status == lastStatus) return;
    lastZone = zone;
    lastPercent = percent;
    lastStatus = status;
    char line[64];
    snprintf(line, sizeof(line), "%3d%% ", percent);
    Print(std::string(GetProgressZoneName(zone)) + " " + line + status);
  }
  void ShowMessageBox() override {
    failed = true;
    Print("alert " + GetErrorMessage());
  }
  void Terminate() override { done.store(true); }
  void UpdateWindowTitle() override {}
  void CloseWindow() override { RequestQuit(); }
  void DragWindow(float, float) override {}
  void ToggleMiniaturize() override {}
  std::unique_ptr<GuiScreen> LoadScreen(const std::string&) override { return std::make_unique<ConsoleScreen>(); }
  void RefreshDefaultFace() override {}

  std::atomic<bool> done{false};
  bool failed = false;

 private:
  ConsoleController() : GuiController(Dependencies()) {}

  static GuiDependencies Dependencies() {
    GuiDependencies dependencies;
    dependencies.makeDriver = &CreateBootstrapDriver;
    return dependencies;
  }

  static void Print(const std::string& text) {
    fprintf(stdout, "%s\n", text.c_str());
    fflush(stdout);
  }

  int32_t lastZone = -1;
  int lastPercent = -1;
  std::string lastStatus;
  std::string lastErrorCode;
};

int Run() {
  // The user's file-creation mask is kept: what must be open to all users is
  // opened so explicitly where it is created.
  InitializeProcess();
  InitCommandLine();
  InstallTestSeams();
  // Output to a terminal or pipe that went away must not end the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, &OnInterrupt);
  signal(SIGTERM, &OnInterrupt);
  std::shared_ptr<ConsoleController> controller = ConsoleController::Create();
  controller->Start();
  bool quitAsked = false;
  while (!controller->done.load()) {
    if (g_interrupted.load() && !quitAsked) {
      quitAsked = true;
      controller->RequestQuit();
    }
    controller->Process();
    if (controller->done.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(330));
  }
  const int exitCode = controller->failed ? 1 : 0;
  controller.reset();  // ends and joins the driver's thread
  return exitCode;
}

}  // namespace
}  // namespace Bootstrapper

int main() { return Bootstrapper::Run(); }
