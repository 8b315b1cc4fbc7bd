#pragma once
// The GUI controller: the meeting point of the worker side and the window
// side.  It owns the driver, holds what the worker threads report (progress
// zone and fraction, status and error texts, quit and thread-done flags),
// keeps the loaded screens, runs the UI state machine that decides which
// screen is shown and drains the queue of closures that other threads post
// for the GUI thread.  A tick on the GUI thread (Process) drives it: at most
// every 0.33 s while something changes, and not at all on a screen that
// waits: everything a tick reads wakes it (WakeTick), and NextTickDelayMs
// names the next moment that a timed transition falls due.
//
// Threads: worker threads call only SetProgressZone, PostError,
// SetUpdatingWait, PostTask and WakeTick (and read the quit flag and the
// progress zone through the ProgressReporter link), and write the atomic fields
// threadDone, elevatedRestartPending and requestedUiState directly (each
// such write is followed by WakeTick).  Everything else runs
// on the GUI thread.  The error fields are guarded by `mutex` (recursive);
// the task queue has its own lock.
//
// The class is abstract: the platform operations (window, panels, alerts,
// drawing hooks, screen loading) are implemented by the window shell
// (Bootstrapper::MacApp in ui/mac).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bootstrapper/GuiScreen.h"
#include "bootstrapper/GuiServices.h"
#include "bootstrapper/ProgressReporter.h"
#include "bootstrapper/States.h"
#include "core/Mutex.h"
#include "core/Queue.h"

namespace Bootstrapper {

class Locator;
struct InstallFormInfo;

// The controller's dependencies.  The driver factory is required (the
// program passes CreateBootstrapDriver); the others default to the
// program's own services and the core's millisecond clock.
struct GuiDependencies {
  std::function<std::shared_ptr<GuiDriver>(GuiController*)> makeDriver;
  std::function<std::shared_ptr<GuiServices>(std::shared_ptr<Locator>)> makeServices;
  std::function<uint32_t()> clockMs;  // the millisecond clock
};

// Install-form validation: the kind of a validation code.
enum InstallFormKind : int32_t {
  FORM_VALID = 0,
  FORM_TOO_LITTLE_SPACE = 1,
  FORM_BAD_FOLDER = 2,
  FORM_OTHER = 3,
};
InstallFormKind ClassifyValidationCode(int32_t code);
// The string key of a validation code's notice ("" when the notice stays).
const char* GetValidationNoticeKey(int32_t code);

// The action hashes the controller binds (FNV-1a 32 of the action texts
// that the layouts write).
inline constexpr uint32_t kActionInstall = 0x8463E1A0u;          // "install"
inline constexpr uint32_t kActionMiniaturize = 0x9F57303Du;      // "minimize"
inline constexpr uint32_t kActionClose = 0xCDED1A85u;            // "exit"
inline constexpr uint32_t kActionDrag = 0xB88C0D43u;             // "drag"
inline constexpr uint32_t kActionSelectLanguage = 0x20B405A4u;   // "change_language"
inline constexpr uint32_t kActionChooseFolder = 0xA298827Du;     // "choose_install_folder"
inline constexpr uint32_t kActionAppSetupLink = 0x2D62F444u;     // "link_learn_more"
inline constexpr uint32_t kActionErrorLink = 0xAA0612EFu;        // "click_error_link"
inline constexpr uint32_t kActionContinue = 0x33A0A8F4u;         // "continue_install"
inline constexpr uint32_t kActionConfirmLanguage = 0x59DEEC27u;  // "selected_language"

// Progress of a zone and fraction: start[zone] + (end - start) * fraction.
// The zone is clamped to 0..12 and the fraction to 0..1 (NaN counts as 0).
float ComputeProgress(int32_t zone, float fraction);

class GuiController : public std::enable_shared_from_this<GuiController>, public ProgressReporter {
 public:
  GuiController(const GuiController&) = delete;
  GuiController& operator=(const GuiController&) = delete;

  // Releases the driver first (which ends and joins its thread), then the screens.
  virtual ~GuiController();

  // The update handler's and the extractor's link (worker thread).
  int32_t GetProgressZone() override;
  bool IsQuitRequested() override { return quitRequested.load(); }
  // Platform operations (the window shell).
  virtual void OnScreenLoaded() = 0;
  // Modal folder chooser; `path` is the starting folder and receives the
  // chosen folder joined with `folderName`; true when a folder was chosen.
  virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
  virtual void UpdateBootstrapProgress() = 0;
  virtual void UpdateErrorScreen() = 0;
  virtual void Refresh() = 0;
  virtual void ShowMessageBox() = 0;
  virtual void Terminate() = 0;
  virtual void UpdateWindowTitle() = 0;
  virtual void CloseWindow() = 0;
  virtual void DragWindow(float x, float y) = 0;
  virtual void ToggleMiniaturize() = 0;
  // Loads the screen layout "screen." + name; throws on a layout that cannot be loaded.
  virtual std::unique_ptr<GuiScreen> LoadScreen(const std::string& name) = 0;
  // The toolkit's default font face follows the current locale.
  virtual void RefreshDefaultFace() = 0;

  // --- Worker-facing (any thread) ---
  void SetProgressZone(int32_t zone, float fraction) override;
  void PostError(const std::string& codeText, const std::string& message, bool native);
  void SetUpdatingWait(bool flag);
  void PostTask(std::function<void()> task);
  void ResetProgress();
  // Something the tick reads has changed: the window shell runs a tick soon.
  void WakeTick();

  // --- GUI thread ---
  void Start();
  // The tick.  An exception inside it is caught, logged and the program
  // then shuts down in order (the UI moves to shutdown).
  void Process();
  // After a tick: milliseconds until a timed transition needs the next tick
  // (0: at once), or -1 when only a change (WakeTick) needs one.
  int32_t NextTickDelayMs();
  // The worker has ended and posted no error: the ticks left only move the
  // UI to its shutdown state and end the program, so the window shell need
  // not hold them to the tick's pace.  Any thread.
  bool RunIsOver();
  // How the window shell is asked for a tick; set before Start (it is
  // called from any thread and must not block).
  void SetTickWaker(std::function<void()> waker) { tickWaker = std::move(waker); }
  // The GUI thread is about to wait for events (true) or has woken (false).
  static void MainLoopWaiting(bool waiting);
  bool RequestQuit();
  std::string ResolveText(const std::string& text);

  GuiScreen* GetScreen(const std::string& name);
  void ShowScreen(const std::string& name);
  void ShowErrorScreen();
  void SetUIState(int32_t state);
  void ReportUIState();
  void BindActions(GuiScreen& screen);
  const GuiAction* FindAction(uint32_t hash) const;

  void OnInstallAction();
  void ChooseInstallFolder();
  void OpenErrorLink();
  void ContinueInterstitial();
  void OpenAppSetupLink();
  void ConfirmLanguage();
  void OnLanguageSelected(const std::string& value, bool selected);
  void OnInstallForm(const InstallFormInfo& info);
  void ShowInstallForm(const InstallFormInfo& info);
  void OnEnterKey();

  // The error fields, copied under `mutex`.
  std::string GetErrorCodeText();
  std::string GetErrorMessage();
  bool GetErrorIsNative();
  std::string GetStatusText() const { return statusText; }
  GuiServices& Services() { return *services; }
  GuiDriver* Driver() { return bootstrap.get(); }

  // Fields, in order.
  std::shared_ptr<GuiDriver> bootstrap;
  std::shared_ptr<Locator> locator;
  std::atomic<int32_t> progressZone{ZONE_VERSIONCHECK};
  std::atomic<float> progress{0.0f};
  std::atomic<bool> quitRequested{false};
  std::string errorCodeText;   // guarded by mutex; not empty: an error is posted
  std::string errorMessage;    // guarded by mutex
  bool errorIsNative = false;  // guarded by mutex
  std::string statusText;
  std::atomic<bool> updatingWait{false};
  std::atomic<bool> threadDone{false};
  std::atomic<bool> elevatedRestartPending{false};
  std::string installFolderName;
  std::unordered_map<std::string, std::unique_ptr<GuiScreen>> screens{11};
  GuiScreen* currentScreen = nullptr;
  std::string currentScreenName;
  int32_t uiState = UISTATE_RUNNING_INVISIBLE;
  std::atomic<int32_t> requestedUiState{UISTATE_RUNNING_INVISIBLE};
  uint32_t startTimeMs = 0;
  uint32_t quitTimeMs = 0;
  Kobrinth::Lock::Mutex mutex;
  Kobrinth::Util::ThreadSafeQueue<std::function<void()>> taskQueue;
  std::deque<std::function<void()>> runningTasks;
  std::function<void()> pendingInstallForm;
  bool interstitialDone = false;
  uint32_t invisibleDelayMs = 0;

 protected:
  // Creates the driver (passing this controller) and the services.  The
  // platform part installs ResolveText as the toolkit's text and image-name
  // resolver and refreshes the default face in its own constructor.
  explicit GuiController(GuiDependencies dependencies = {});

  uint32_t NowMs() const;
  void RunQueuedTasks();
  void UpdateStatusText();
  void RefreshScreen();
  void Shutdown();
  // An exception left the tick: quit and move to the shutdown state.
  void FailTick();

  std::shared_ptr<GuiServices> services;
  std::function<uint32_t()> clockMs;
  std::unordered_map<uint32_t, GuiAction> actions;
  Kobrinth::Lock::Mutex screensMutex;  // GetScreen's own lock
  bool terminated = false;
  // The shutdown state asked the driver to exit after its thread had ended.
  bool exitAskedAfterThreadDone = false;

 private:
  std::function<void()> tickWaker;
  // What the last "Progress:" log line said (zone, whole percent, status).
  int32_t loggedZone = -1;
  int loggedPercent = -1;
  std::string loggedStatus;
};

}  // namespace Bootstrapper
