/*
 * Drives the installer window as a state machine on the GUI thread. The worker reports progress,
 * errors and tasks through atomics, a mutex and a queue, then wakes the tick. Each tick (Process)
 * applies a requested state, checks the flags for the current state, runs queued tasks and
 * redraws, and NextTickDelayMs tells the loop how long it may sleep afterwards. Leaving goes
 * through the shutdown state, which asks the driver to exit on each tick until it agrees and only
 * then terminates.
 */
#include "bootstrapper/GuiController.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/ErrorCodes.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "core/String.h"
#include "core/Time.h"
#include "crash/CrashCapture.h"
#include "log/Message.h"

namespace Bootstrapper {

namespace {

crvn::log::Source& MainLog() { return crvn::log::MainSource(); }

// A resource-map value may name another key; this many steps end a chain
// that leads back to itself (the last text is returned).
constexpr int kMaxResolveDepth = 8;

// How long the bootstrap screen may stay up after a quit request while the worker is still ending.
constexpr uint32_t kQuitWaitMs = 1000;
// While shutting down, how often the tick asks whether the worker has ended.
constexpr uint32_t kShutdownPollMs = 330;
// A launcher run that ends within this time closes without having shown the bootstrap screen.
constexpr uint32_t kLauncherInvisibleDelayMs = 1500;

// The cut to 32 bits wraps after about 49.7 days; elapsed times stay right across a wrap because
// they are unsigned differences.
uint32_t DefaultClockMs() { return static_cast<uint32_t>(Kobrinth::Time::GetTimeMs()); }

}  // namespace

// FORM_OTHER still disables the install button in ShowInstallForm, but no notice is shown for it.
InstallFormKind ClassifyValidationCode(int32_t code) {
  switch (code) {
    case 0: return FORM_VALID;
    case AgentErrors::kNotEnoughSpace: return FORM_TOO_LITTLE_SPACE;
    case AgentErrors::kInvalidFolder:
    case AgentErrors::kFolderUnusable:
    case AgentErrors::kFolderExists:
    case AgentErrors::kFolderNeedsPermission:
    case AgentErrors::kFolderNameTooLong: return FORM_BAD_FOLDER;
    default: return FORM_OTHER;
  }
}

// Never answers null: callers test the first character to learn whether there is a notice. A name
// that is too long has its own text, although ClassifyValidationCode puts it with the other bad
// folders.
const char* GetValidationNoticeKey(int32_t code) {
  switch (code) {
    case AgentErrors::kInvalidFolder:
    case AgentErrors::kFolderUnusable:
    case AgentErrors::kFolderExists:
    case AgentErrors::kFolderNeedsPermission: return "Notice_InvalidInstallFolder";
    case AgentErrors::kNotEnoughSpace: return "Notice_InsufficientSpace";
    case AgentErrors::kFolderNameTooLong: return "Notice_InvalidFolderName";
    default: return "";
  }
}

// Maps a fraction of one zone onto the whole bar: with zone starts at 0.2 and 0.6, a fraction of
// 0.5 gives 0.4. NaN needs its own test because it compares false with everything and would pass
// both limits. For ZONE_DONE the start of the zone after it is asked for, so GetProgressZoneStart
// must accept that index.
float ComputeProgress(int32_t zone, float fraction) {
  if (zone < ZONE_NONE) zone = ZONE_NONE;
  if (zone > ZONE_DONE) zone = ZONE_DONE;
  if (std::isnan(fraction) || fraction < 0.0f) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;
  float start = GetProgressZoneStart(zone);
  float end = GetProgressZoneStart(zone + 1);
  return start + (end - start) * fraction;
}

// --- Construction ---

GuiController::GuiController(GuiDependencies dependencies) {
  clockMs = dependencies.clockMs ? dependencies.clockMs : DefaultClockMs;
  // Needs clockMs, so the clock must be set first. The invisible delay counts from here.
  startTimeMs = NowMs();
  // The program passes CreateBootstrapDriver; tests pass their own driver.
  if (!dependencies.makeDriver) throw std::invalid_argument("GuiController needs a driver factory");
  // The driver gets a pointer to a controller that is still being built: the services and the
  // actions do not exist yet while the factory runs. The factory may answer null, which is why
  // later uses of bootstrap test it.
  bootstrap = dependencies.makeDriver(this);
  if (bootstrap) locator = bootstrap->GetLocator();
  auto makeServices = dependencies.makeServices ? dependencies.makeServices : CreateDefaultGuiServices;
  services = makeServices(locator);
  // With a delay of 0 the first tick already leaves the invisible state, unless an error, an ended
  // worker or a pending elevated restart decides otherwise.
  invisibleDelayMs = (bootstrap && bootstrap->IsSetupMode()) ? 0 : kLauncherInvisibleDelayMs;
  statusText = services->GetString("Initializing");

  // The slot says which callable of the action is filled: run for buttons and links, drag for the
  // window frame, change for the selector.
  auto button = [this](uint32_t hash, std::function<void()> run) {
    GuiAction a;
    a.slot = ACTION_SLOT_BUTTON;
    a.run = std::move(run);
    actions[hash] = std::move(a);
  };
  auto link = [this](uint32_t hash, std::function<void()> run) {
    GuiAction a;
    a.slot = ACTION_SLOT_LINK;
    a.run = std::move(run);
    actions[hash] = std::move(a);
  };
  button(kActionInstall, [this] { OnInstallAction(); });
  button(kActionMiniaturize, [this] { ToggleMiniaturize(); });
  button(kActionClose, [this] { CloseWindow(); });
  button(kActionContinue, [this] { ContinueInterstitial(); });
  button(kActionConfirmLanguage, [this] { ConfirmLanguage(); });
  link(kActionChooseFolder, [this] { ChooseInstallFolder(); });
  link(kActionAppSetupLink, [this] { OpenAppSetupLink(); });
  link(kActionErrorLink, [this] { OpenErrorLink(); });
  {
    GuiAction a;
    a.slot = ACTION_SLOT_FRAME_DRAG;
    a.drag = [this](float x, float y) { DragWindow(x, y); };
    actions[kActionDrag] = std::move(a);
  }
  {
    GuiAction a;
    a.slot = ACTION_SLOT_SELECTOR;
    a.change = [this](const std::string& value, bool selected) { OnLanguageSelected(value, selected); };
    actions[kActionSelectLanguage] = std::move(a);
  }
}

GuiController::~GuiController() {
  // The driver first: its destructor ends and joins the worker, which may
  // still report into this object until then.
  bootstrap.reset();
  // Points into screens, so it is cleared before its target is destroyed.
  currentScreen = nullptr;
  screens.clear();
}

uint32_t GuiController::NowMs() const { return clockMs(); }

// --- Worker-facing ---

int32_t GuiController::GetProgressZone() { return progressZone.load(); }

// Zone and progress are two separate atomics, so a tick in between can pair the new zone with the
// old progress; the wake at the end brings another refresh. The exchange answers the previous
// zone, which gives one log line per change however often the fraction is reported.
void GuiController::SetProgressZone(int32_t zone, float fraction) {
  if (zone < ZONE_NONE) zone = ZONE_NONE;
  if (zone > ZONE_DONE) zone = ZONE_DONE;
  if (progressZone.exchange(zone) != zone) {
    CRVN_LOG(MainLog(), crvn::log::kInfo) << "Progress zone changed to: " << GetProgressZoneName(zone);
  }
  progress.store(ComputeProgress(zone, fraction));
  WakeTick();
}

// A non-empty code text is the signal the tick looks for, so an error posted with an empty code
// would not bring up the error screen.
void GuiController::PostError(const std::string& codeText, const std::string& message, bool native) {
  CRVN_LOG(MainLog(), crvn::log::kInfo) << "Error screen: " << message << " (" << codeText << ")";
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  errorCodeText = codeText;
  errorMessage = message;
  errorIsNative = native;
  WakeTick();
}

void GuiController::SetUpdatingWait(bool flag) {
  updatingWait.store(flag);
  WakeTick();
}

void GuiController::PostTask(std::function<void()> task) {
  taskQueue.Push(task);
  WakeTick();  // the tick drains the queue
}

// Runs on the worker thread too, and PostError calls it with the mutex held: a waker must return
// at once and must not wait for the GUI thread, which takes the same mutex.
void GuiController::WakeTick() {
  if (tickWaker) tickWaker();
}

void GuiController::MainLoopWaiting(bool waiting) { CrashCapture::SetMainThreadWaiting(waiting); }

// Called on entering the install screen, so that it does not open with the progress left from the
// bootstrap phase.
void GuiController::ResetProgress() {
  progressZone.store(ZONE_VERSIONCHECK);
  progress.store(0.0f);
}

std::string GuiController::GetErrorCodeText() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  return errorCodeText;
}

std::string GuiController::GetErrorMessage() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  return errorMessage;
}

bool GuiController::GetErrorIsNative() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  return errorIsNative;
}

// --- GUI thread ---

void GuiController::Start() {
  if (bootstrap) bootstrap->Start();
}

// The time is stored before the flag, so a tick that sees the flag also finds a time to count
// from. A repeated request starts the wait anew. Answers whether a quit had already been
// requested.
bool GuiController::RequestQuit() {
  CRVN_LOG(MainLog(), crvn::log::kDebug) << "The user has asked bootstrapper to quit";
  quitTimeMs = NowMs();
  const bool already = quitRequested.exchange(true);
  if (bootstrap) bootstrap->NoticeQuit();
  return already;
}

// Follows "{key}" references until plain text or an unmapped key is reached. If A maps to "{B}"
// and B is not mapped, "{A}" becomes "{B}" and then the localized string B; if A maps to "Hi", the
// answer is "Hi".
std::string GuiController::ResolveText(const std::string& input) {
  std::string text = input;
  for (int depth = 0; depth < kMaxResolveDepth; ++depth) {
    // Text without braces around the whole of it, and "{}" with no key inside, is returned
    // unchanged.
    if (text.size() < 3 || text.front() != '{' || text.back() != '}') return text;
    std::string key = text.substr(1, text.size() - 2);
    if (!services->MapResourceName(key)) return services->GetString(key);
    text = key;
  }
  CRVN_LOG(MainLog(), crvn::log::kWarning) << "Resource map chain too deep while resolving " << input;
  return text;
}

void GuiController::Process() {
  CrashCapture::Heartbeat();  // the main thread is alive: not hung
  try {
    int32_t requested = requestedUiState.load();
    // Requests are applied before the checks below, so those already judge the new state.
    if (requested != uiState) SetUIState(requested);

    uint32_t now = NowMs();
    bool hasError = !GetErrorCodeText().empty();
    // The order of the tests within a state is their priority: where both are tested, an error
    // comes before an ended worker, so a run that failed and ended shows its error instead of
    // closing.
    switch (uiState) {
      // A pending elevated restart keeps the window hidden past the delay, but an error or an
      // ended worker still moves the state.
      case UISTATE_RUNNING_INVISIBLE:
        if (hasError)
          SetUIState(UISTATE_RUNNING_ERROR);
        else if (threadDone.load())
          SetUIState(UISTATE_SHUTDOWN);
        else if (elevatedRestartPending.load())
          break;
        else if (now - startTimeMs >= invisibleDelayMs)
          SetUIState(UISTATE_RUNNING_BOOTSTRAP);
        break;
      case UISTATE_RUNNING_BOOTSTRAP:
        // A quit at 5000 ms leaves this state at 6000 ms at the latest; an error or the end of the
        // worker ends the wait sooner.
        if (quitRequested.load() && now - quitTimeMs >= kQuitWaitMs)
          SetUIState(UISTATE_SHUTDOWN);
        else if (hasError)
          SetUIState(UISTATE_RUNNING_ERROR);
        else if (threadDone.load())
          SetUIState(UISTATE_SHUTDOWN);
        break;
      case UISTATE_RUNNING_INSTALL_PROGRESS:
        if (quitRequested.load())
          SetUIState(UISTATE_SHUTDOWN);
        else if (hasError)
          SetUIState(UISTATE_RUNNING_ERROR);
        else if (threadDone.load())
          SetUIState(UISTATE_SHUTDOWN);
        break;
      // The end of the worker is not tested here, so the message stays until a quit is requested.
      case UISTATE_RUNNING_ERROR:
        if (quitRequested.load()) SetUIState(UISTATE_SHUTDOWN);
        break;
      case UISTATE_SHUTDOWN: Shutdown(); break;
      // These screens wait for the user, so an ended worker does not close them.
      default:  // language, interstitial, install init and unknown values
        if (quitRequested.load())
          SetUIState(UISTATE_SHUTDOWN);
        else if (hasError)
          SetUIState(UISTATE_RUNNING_ERROR);
        break;
    }

    // Tasks run before the redraw, so their effects show in the same tick. A state they request is
    // applied by the next one, for which NextTickDelayMs answers 0.
    RunQueuedTasks();
    UpdateStatusText();
    RefreshScreen();
  } catch (const std::exception& e) {
    CRVN_LOG(MainLog(), crvn::log::kError) << "Exception in the GUI tick: " << e.what() << "; shutting down";
    FailTick();
  } catch (...) {
    CRVN_LOG(MainLog(), crvn::log::kError) << "Unknown exception in the GUI tick; shutting down";
    FailTick();
  }
}

// Answers the milliseconds until the next tick is due: 0 means at once, -1 means no timer is
// needed and the loop can sleep until it is woken.
int32_t GuiController::NextTickDelayMs() {
  const uint32_t now = NowMs();
  // With since 100, wait 1500 and now 600, 500 ms have passed and 1000 remain. Testing before
  // subtracting keeps the unsigned result from wrapping when the wait is over.
  auto remaining = [now](uint32_t since, uint32_t wait) -> int32_t {
    const uint32_t passed = now - since;
    return passed >= wait ? 0 : static_cast<int32_t>(wait - passed);
  };
  if (requestedUiState.load() != uiState) return 0;
  {
    std::lock_guard<Kobrinth::Lock::Mutex> guard(taskQueue.mutex);
    if (!taskQueue.queue.empty()) return 0;
  }
  switch (uiState) {
    case UISTATE_RUNNING_INVISIBLE:
      // The window appears when the delay has passed, unless a flag moves it first.
      if (elevatedRestartPending.load()) return -1;
      return remaining(startTimeMs, invisibleDelayMs);
    case UISTATE_RUNNING_BOOTSTRAP: return quitRequested.load() ? remaining(quitTimeMs, kQuitWaitMs) : -1;
    case UISTATE_SHUTDOWN:
      if (terminated) return -1;
      // The worker has ended: the next tick ends the program.  Until then,
      // and for a driver that still answers that it runs, the driver is
      // asked again after a while.
      return threadDone.load() && !exitAskedAfterThreadDone ? 0 : static_cast<int32_t>(kShutdownPollMs);
    default: return -1;
  }
}

// A worker that ended with an error does not count as over, since the error still has to be shown.
bool GuiController::RunIsOver() { return threadDone.load() && GetErrorCodeText().empty(); }

void GuiController::FailTick() {
  // The worker stops at its next check; later ticks ask the driver to exit
  // and terminate once its thread has ended.
  quitRequested.store(true);
  if (bootstrap) bootstrap->NoticeQuit();
  runningTasks.clear();
  // Set directly and not through SetUIState, whose logging and reporting could throw again outside
  // the tick's try block. Both fields change together so that the next tick sees no open request.
  uiState = UISTATE_SHUTDOWN;
  requestedUiState.store(UISTATE_SHUTDOWN);
}

void GuiController::RunQueuedTasks() {
  {
    // The lock covers only the swap. A task may therefore post another one without blocking on the
    // queue; that one runs in a later tick.
    std::lock_guard<Kobrinth::Lock::Mutex> guard(taskQueue.mutex);
    runningTasks.swap(taskQueue.queue);
  }
  std::deque<std::function<void()>> batch;
  // The batch is local, so a tick nested inside a task does not run the same tasks again, and when
  // a task throws, the rest of the batch is dropped with it.
  batch.swap(runningTasks);
  for (auto& task : batch)
    if (task) task();
}

// A requested quit hides the other texts, and the updating notice hides the zone's text. A zone
// without a key gives an empty text.
void GuiController::UpdateStatusText() {
  if (quitRequested.load()) {
    statusText = services->GetString("Close_Waiting");
  } else if (updatingWait.load()) {
    statusText = services->GetString("Updating_Wait");
  } else {
    int32_t zone = progressZone.load();
    if (zone < ZONE_NONE || zone > ZONE_DONE) return;
    const char* key = GetProgressZoneStatusKey(zone);
    statusText = (key && *key) ? services->GetString(key) : std::string();
  }
}

void GuiController::RefreshScreen() {
  // The GUI thread does not wait for the worker here: when the mutex is taken, this tick's redraw
  // is left out and the previous picture stays.
  std::unique_lock<Kobrinth::Lock::Mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  {
    // The run's progress as the window shows it, one log line per change.
    const int32_t zone = progressZone.load();
    // Rounded for the log, while the install screen below cuts off: a progress of 0.456 is logged
    // as 46% and shown as 45.
    const int percent = static_cast<int>(progress.load() * 100.0f + 0.5f);
    if (zone != loggedZone || percent != loggedPercent || statusText != loggedStatus) {
      loggedZone = zone;
      loggedPercent = percent;
      loggedStatus = statusText;
      CRVN_LOG(MainLog(), crvn::log::kInfo)
          << "Progress: " << GetProgressZoneName(zone) << " " << percent << "% " << statusText;
    }
  }
  if (currentScreenName == "bootstrap") {
    UpdateBootstrapProgress();
  } else if (uiState == UISTATE_RUNNING_INSTALL_PROGRESS && currentScreen) {
    float value = progress.load();
    currentScreen->SetProgress("install_progress", static_cast<double>(value));
    // Once done, the bar is hidden and the percentage gives way to the launching text.
    if (progressZone.load() == ZONE_DONE) {
      currentScreen->SetText("install_zone_text", "");
      currentScreen->SetVisible("install_progress", false);
      currentScreen->SetText("install_progress_text", services->GetString("Launching_Client"));
    } else {
      currentScreen->SetText("install_zone_text", statusText);
      int percent = static_cast<int>(value * 100.0f);
      currentScreen->SetText("install_progress_text",
                             FormatLocalized(services->GetString("Installing_App"), {std::to_string(percent)}));
    }
  } else if (uiState == UISTATE_RUNNING_ERROR) {
    UpdateErrorScreen();
  }
  Refresh();
}

void GuiController::Shutdown() {
  // Noted before asking: after the worker's end NextTickDelayMs grants one immediate tick, and
  // this flag then returns it to slow polling if the driver still refuses, so the loop does not
  // spin.
  if (threadDone.load()) exitAskedAfterThreadDone = true;
  // Without a driver there is no worker to wait for.
  bool stopped = bootstrap ? bootstrap->RequestExit() : true;
  if (!stopped) return;
  if (!terminated) {
    CRVN_LOG(MainLog(), crvn::log::kDebug) << "Bootstrapper is now ready to shutdown";
  }
  terminated = true;
  Terminate();
}

// --- Screens ---

GuiScreen* GuiController::GetScreen(const std::string& name) {
  // Held through the loading, so two callers cannot load the same screen twice. The map owns the
  // screen until the controller is destroyed, so the returned pointer stays valid that long.
  std::lock_guard<Kobrinth::Lock::Mutex> guard(screensMutex);
  auto found = screens.find(name);
  if (found != screens.end()) return found->second.get();
  std::unique_ptr<GuiScreen> screen = LoadScreen(name);
  // Thrown inside a tick, this reaches the handler in Process and turns into a shutdown.
  if (!screen) throw std::runtime_error("Screen could not be loaded: " + name);
  if (name == "language")
    screen->SetPanelChangeHandler(
        [this](const std::string& value, bool selected) { OnLanguageSelected(value, selected); });
  BindActions(*screen);
  GuiScreen* raw = screen.get();
  screens.emplace(name, std::move(screen));
  return raw;
}

const GuiAction* GuiController::FindAction(uint32_t hash) const {
  auto found = actions.find(hash);
  return found == actions.end() ? nullptr : &found->second;
}

void GuiController::BindActions(GuiScreen& screen) {
  screen.BindActions([this](uint32_t hash) { return FindAction(hash); });
}

// The screen is fully prepared before it becomes the current one: if loading or setup throws,
// currentScreen and currentScreenName still name the previous screen.
void GuiController::ShowScreen(const std::string& name) {
  GuiScreen* screen = GetScreen(name);
  if (name == "language") {
    std::string locale = services->GetLocale();
    // The locale itself is the element's name; a locale the screen does not offer leaves the
    // selection as it is.
    if (screen->HasElement(locale)) screen->Select(locale);
  }
  if (name == "splash" || name == "install") {
    bool pyrrant = services->IsPyrrantTool();
    screen->SetVisible("install_logo", !pyrrant);
    screen->SetVisible("install_header", pyrrant);
  }
  if (name == "splash") {
    bool setup = bootstrap && bootstrap->IsSetupMode();
    const char* desc = "game_required_space_description";
    // The current visibility is part of the condition, so this line can hide the description but
    // cannot show it; ShowInstallForm is where it can be shown.
    screen->SetVisible(desc, screen->IsVisible(desc) && !services->IsPyrrantTool() && setup);
    bool isKorean = Kobrinth::String::EqualNoCase(services->GetLocale(), "koKR");
    screen->SetVisible("uninstall_instructions_header", isKorean);
    screen->SetVisible("uninstall_instructions_border", isKorean);
    screen->SetVisible("uninstall_instructions_description", isKorean);
    if (isKorean)
      screen->SetText("uninstall_instructions_description", services->GetString("Uninstall_Description_OSX"));
  }
  if (screen->HasElement("win_close_button")) screen->SetVisible("win_close_button", false);
  if (screen->HasElement("win_minimize_button")) screen->SetVisible("win_minimize_button", false);
  screen->Localize();
  currentScreenName = name;
  currentScreen = screen;
  CRVN_LOG(MainLog(), crvn::log::kInfo) << "Active screen changed: " << name;
  OnScreenLoaded();
}

void GuiController::ShowErrorScreen() {
  ShowScreen("error");
  // A native error closes the window straight after its message box; other errors stay on the
  // error screen.
  if (GetErrorIsNative()) {
    ShowMessageBox();
    CloseWindow();
  }
}

void GuiController::SetUIState(int32_t state) {
  if (state == uiState) return;
  CRVN_LOG(MainLog(), crvn::log::kInfo) << "UI State changed to: " << GetUIStateName(state);
  uiState = state;
  // Brought in line with uiState before the screen loads; otherwise the next tick would take the
  // old request for a new one and switch back.
  requestedUiState.store(state);
  switch (state) {
    case UISTATE_RUNNING_LANGUAGE: ShowScreen("language"); break;
    case UISTATE_RUNNING_BOOTSTRAP: ShowScreen("bootstrap"); break;
    case UISTATE_RUNNING_INTERSTITIAL: ShowScreen("interstitial"); break;
    case UISTATE_RUNNING_INSTALL_INIT: ShowScreen("splash"); break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      ResetProgress();
      ShowScreen("install");
      break;
    case UISTATE_RUNNING_ERROR: ShowErrorScreen(); break;
    default: break;
  }
  ReportUIState();
}

// Runs once per change, because SetUIState returns early for the state already set.
void GuiController::ReportUIState() {
  switch (uiState) {
    case UISTATE_RUNNING_INTERSTITIAL:
      if (services->HasGameMap())
        services->ReportInstallStep("install-conversion-interstitial", "install/conversion/interstitial", -1, -1);
      services->ReportInstallStep("install-crvn", "install/crvn", -1, -1);
      break;
    case UISTATE_RUNNING_INSTALL_INIT:
      services->ReportInstallStep("install-landing", "install/landing", services->FindVersionedBundle(1),
                                  services->FindVersionedBundle(2));
      break;
    case UISTATE_RUNNING_INSTALL_PROGRESS: services->ReportInstallStep("install-crvn", "install/crvn", -1, -1); break;
    case UISTATE_RUNNING_ERROR: services->ReportErrorString(Analytics::kImpression, GetErrorCodeText(), ""); break;
    case UISTATE_SHUTDOWN: services->ReportStop(); break;
    default: break;
  }
}

// --- Handlers ---

void GuiController::OnLanguageSelected(const std::string& value, bool selected) {
  // The handler is told of deselected entries too; only the chosen one may set the locale.
  if (!selected) return;
  CRVN_LOG(MainLog(), crvn::log::kDebug) << "Selected language: " << value;
  // Must come first, so that the title and the screen's texts are rebuilt for the new locale.
  services->SetLocale(value);
  RefreshDefaultFace();
  UpdateWindowTitle();
  if (currentScreen) currentScreen->Localize();
}

// The driver is told last, when the bootstrap screen is up and the choice has been handed to the
// preferences.
void GuiController::ConfirmLanguage() {
  SetUIState(UISTATE_RUNNING_BOOTSTRAP);
  services->SetPreference("Launcher", "Locale", services->GetLocale());
  if (bootstrap) bootstrap->OnLocaleSelected();
}

void GuiController::OnInstallAction() {
  GuiScreen* splash = GetScreen("splash");
  bool shortcut = splash->HasElement("crvn_shortcut_checkbox") && splash->IsSelected("crvn_shortcut_checkbox");
  if (!bootstrap) return;
  // Must precede finishing the configuration, so that the driver has the shortcut choice by then.
  bootstrap->SetCreateShortcut(shortcut);
  bootstrap->FinishInstallConfiguration();
}

void GuiController::ChooseInstallFolder() {
  std::string path;
  std::string folderName;
  {
    std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
    path = GetScreen("splash")->GetText("crvn_install_location");
    folderName = installFolderName;
  }
  // The dialog opens after the mutex is released; held across it, the lock would block a worker
  // posting an error for as long as the dialog is open. The driver is told only when ChooseFolder
  // answers true.
  if (ChooseFolder(path, folderName) && bootstrap) bootstrap->SetInstallFormInfo(path);
}

void GuiController::OpenErrorLink() {
  GuiScreen* error = GetScreen("error");
  if (!error->HasElement("error_link")) return;
  std::string code = GetErrorCodeText();
  // The click is reported even when no code or address is there to open.
  services->ReportErrorString(Analytics::kClickThrough, code, "");
  std::string url = error->GetUrl("error_link");
  if (!code.empty() && !url.empty()) services->OpenURL(url);
}

void GuiController::OpenAppSetupLink() {
  std::string locale = services->GetLocale();
  services->OpenURL("https://" + services->GetRedirectHost() + "/App/" + locale + "/setup/app");
}

void GuiController::ContinueInterstitial() {
  // Set before the pending form runs; from now on OnInstallForm passes new forms straight through.
  interstitialDone = true;
  std::function<void()> pending;
  {
    std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
    // Copied and then called without the lock, because ShowInstallForm takes the same mutex
    // itself.
    pending = pendingInstallForm;
  }
  if (pending) pending();
}

void GuiController::OnInstallForm(const InstallFormInfo& info) {
  if (services->HasInterstitialScreen() && !interstitialDone) {
    std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
    InstallFormInfo copy = info;
    // Holds a copy because the caller's reference may be gone by the time the user continues. A
    // newer form replaces the pending one, so the latest is shown.
    pendingInstallForm = [this, copy] { ShowInstallForm(copy); };
    // Relies on the numeric order of the states: the request can only move forward, and a later
    // state is left alone.
    if (uiState < UISTATE_RUNNING_INTERSTITIAL) requestedUiState.store(UISTATE_RUNNING_INTERSTITIAL);
    return;
  }
  ShowInstallForm(info);
}

void GuiController::ShowInstallForm(const InstallFormInfo& info) {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(mutex);
  installFolderName = info.productFolderName;
  GuiScreen* splash = GetScreen("splash");
  splash->SetText("crvn_install_location", info.installLocation);
  std::string required = services->FormatByteSize(info.requiredSpace, false);
  // Free space is measured at installPath, while the text field shows installLocation.
  std::string available = services->FormatByteSize(services->GetAvailableSpace(info.installPath), false);
  splash->SetText("crvn_install_space",
                  FormatLocalized(services->GetString("Install_Space_Requirements"), {required, available}));
  InstallFormKind kind = ClassifyValidationCode(info.validationCode);
  const char* notice = GetValidationNoticeKey(info.validationCode);
  // Without a notice the old text remains in the element, but the visibility set below hides it.
  if (*notice) splash->SetText("install_form_error", services->GetString(notice));
  splash->SetAlternate("crvn_install_space", kind == FORM_TOO_LITTLE_SPACE);
  splash->SetAlternate("crvn_install_location", kind == FORM_BAD_FOLDER);
  splash->SetVisible("install_form_error", kind == FORM_TOO_LITTLE_SPACE || kind == FORM_BAD_FOLDER);
  bool setup = bootstrap && bootstrap->IsSetupMode();
  splash->SetVisible("game_required_space_description",
                     setup && !services->IsPyrrantTool() && kind == FORM_VALID && !services->HasGameMap());
  // A valid form touches the button only when it was disabled, so checking the form again does not
  // reset a button that is in another state.
  int32_t state = splash->GetButtonState("install_button");
  if (kind != FORM_VALID)
    splash->SetButtonState("install_button", kButtonDisabled);
  else if (state == kButtonDisabled)
    splash->SetButtonState("install_button", kButtonUp);
  CRVN_LOG(MainLog(), crvn::log::kDebug) << "UpdateInstallStatus";
  // An empty folder name leaves the current screen up. Once the splash or a later screen is
  // reached, an updated form changes the texts without requesting the state again.
  if (!installFolderName.empty() && uiState <= UISTATE_RUNNING_INTERSTITIAL)
    requestedUiState.store(UISTATE_RUNNING_INSTALL_INIT);
}

// Enter does what the main button would: it closes the error screen, or starts the install unless
// the form check has disabled the button.
void GuiController::OnEnterKey() {
  if (!currentScreen) return;
  if (currentScreenName == "error") {
    CloseWindow();
  } else if (currentScreenName == "splash") {
    if (currentScreen->GetButtonState("install_button") != kButtonDisabled) OnInstallAction();
  }
}

}  // namespace Bootstrapper
