/*
 * Connects the controller to a window: MacApp fills the screens and loads them, BootstrapperView
 * turns window events into screen events, and the delegate owns both along with the window. Mouse
 * input arrives through the window callbacks, is flipped to a lower-left origin, and passes
 * through GuardEvent to the current screen. Periodic work runs as ticks: RequestTick sets a timer,
 * Process runs the controller, and the controller's answer sets the next tick. Quitting is a
 * request while the driver's thread runs, and the objects are released in a fixed order in
 * ApplicationWillTerminate.
 */
#include "ui/mac/MacApp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "bootstrapper/BuildNumber.h"
#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Version.h"
#include "core/Path.h"
#include "core/Process.h"
#include "core/Time.h"
#include "log/Message.h"
#include "platform/Bundle.h"
#include "platform/FileControl.h"
#include "platform/FolderEntries.h"
#include "platform/gui/Shell.h"
#include "ui/CairoDrawContext.h"
#include "ui/Layout.h"
#include "ui/Toolkit.h"

namespace Bootstrapper {

namespace Gui = Kobrinth::Platform::Gui;

namespace {

crvn::log::Source& Log() { return crvn::log::MainSource(); }

// Least distance between two paced ticks, and the delay of the first one.
constexpr uint32_t kTickMs = 330;
constexpr uint32_t kKeyReturn = 0xff0d;
constexpr uint32_t kKeyKeypadEnter = 0xff8d;
constexpr size_t kMaxPath = 1024;

// Uses the steady clock, so setting the system time does not move a tick that is due.
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Runs an event handler of the window; an exception must not unwind through
// the toolkit's C frames, so it is logged here and the program shuts down in
// order, as after a failed tick.
template <typename F>
void GuardEvent(MacApp* gui, const char* what, F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    CRVN_LOG(Log(), crvn::log::kError) << "Exception in the window's " << what << ": " << e.what() << "; shutting down";
    if (gui) gui->FailEvent();
  } catch (...) {
    CRVN_LOG(Log(), crvn::log::kError) << "Unknown exception in the window's " << what << "; shutting down";
    if (gui) gui->FailEvent();
  }
}

}  // namespace

// ------------------------------------------------------------------ MacApp

std::shared_ptr<MacApp> MacApp::Create(BootstrapperAppDelegate* delegate, GuiDependencies dependencies) {
  return std::make_shared<MacApp>(delegate, std::move(dependencies));
}

MacApp::MacApp(BootstrapperAppDelegate* d, GuiDependencies dependencies)
    : GuiController(std::move(dependencies)), delegate(d) {
  // The resolvers hold a bare this, so they may be called just as long as this object lives.
  ui::SetTextResolver([this](const std::string& text) { return ResolveText(text); });
  ui::SetAssetResolver([this](const std::string& text) { return ResolveText(text); });
  ui::RefreshDefaultFace();
}

// Done in this body because virtual calls still reach MacApp's overrides here, which they no
// longer do once the base destructor runs.
MacApp::~MacApp() {
  // The driver goes first (the base does it too): its thread may still
  // report into this object until it is joined.
  bootstrap.reset();
}

std::unique_ptr<GuiScreen> MacApp::LoadScreen(const std::string& name) { return ui::LoadScreen(name); }

void MacApp::RefreshDefaultFace() { ui::RefreshDefaultFace(); }

// Null when there is no screen, and also when the current one is another kind of GuiScreen.
ui::Screen* MacApp::CurrentUiScreen() const { return dynamic_cast<ui::Screen*>(currentScreen); }

std::string MacApp::GetWindowTitle() {
  // Without a driver the launcher title is used.
  bool setup = bootstrap && bootstrap->IsSetupMode();
  return ResolveText(setup ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

void MacApp::Start() {
  GuiController::Start();
  UpdateWindowTitle();
}

bool MacApp::CanTerminate() { return !bootstrap || !bootstrap->IsThreadRunning(); }

void MacApp::FailEvent() { FailTick(); }

void MacApp::OnScreenLoaded() {
  if (!delegate || !delegate->window()) return;
  BootstrapperView* view = delegate->view();
  // The areas are copies of element bounds, so those of the former screen must go before the next
  // mouse event.
  view->ResetTrackingAreas();
  ui::Screen* screen = CurrentUiScreen();
  if (screen && screen->FrameLayer()) {
    double w = screen->Width(), h = screen->Height();
    // The window callbacks subtract y from this height, so it has to follow each new screen.
    view->contentHeight = static_cast<float>(h);
    ui::mac::Frame frame = delegate->WindowFrame();
    // No menu bar on this desktop: the top stays on the screen.
    ui::mac::Frame fitted = ui::mac::FitFrameToScreen(frame, w, h, delegate->ScreenHeight(), 0.0);
    delegate->SetWindowFrame(fitted);
  }
  // Shown after the resize, so the window appears in the size of its screen.
  delegate->window()->Show();
  delegate->window()->QueueDraw();
}

// Writes out on success alone. With the limit of 1024, a path of 1023 bytes is accepted and one of
// 1024 is refused.
bool JoinChosenFolder(const std::string& folder, const std::string& folderName, std::string& out) {
  // Joined whole, so a result longer than the core's paths is seen and
  // refused instead of being cut.
  std::string joined = Kobrinth::Path::JoinPath(folder, folderName);
  if (joined.size() >= kMaxPath) {
    CRVN_LOG(Log(), crvn::log::kError) << "Chosen install folder is too long (" << joined.size()
                                       << " bytes); choice ignored";
    return false;
  }
  out = joined;
  return true;
}

bool MacApp::ChooseFolder(std::string& path, const std::string& folderName) {
  if (!delegate || !delegate->window()) return false;
  // The dialog works on a copy, so path keeps its value if the user cancels or the joined path is
  // refused.
  std::string folder = path;
  std::string title = services->GetString("WindowTitle_Choose_Folder");
  if (!Gui::ChooseDirectory(delegate->window(), title, "Save", folder)) return false;
  std::string joined;
  if (!JoinChosenFolder(folder, folderName, joined)) return false;
  path = joined;
  return true;
}

void MacApp::UpdateBootstrapProgress() {
  if (!currentScreen) return;
  // Gives zero to three dots, changing each half second: 1700 ms gives 3 and 2000 ms gives 0
  // again.
  uint32_t dots = (NowMs() / 500) % 4;
  currentScreen->SetText("bootstrap_text", statusText + std::string(dots, '.'));
  currentScreen->SetProgress("bootstrap_progress", static_cast<double>(progress.load()));
}

void MacApp::UpdateErrorScreen() {
  // Runs inside the refresh, which holds `mutex`.  The texts follow the
  // error that is current: a new code or a new message with the same code.
  if (!currentScreen) return;
  if (errorCodeText == lastErrorCodeText && errorMessage == lastErrorMessage) return;
  currentScreen->SetText("error_link", services->GetString("Error_Link_Label") + ": " + errorCodeText);
  // SetText changes the wording alone; the target has to be written to the Link element itself.
  if (auto* screen = CurrentUiScreen())
    if (auto* link = screen->FindLink("error_link")) link->url = services->MakeErrorUrl(errorCodeText);
  currentScreen->SetText("error_text", errorMessage);
  lastErrorCodeText = errorCodeText;
  lastErrorMessage = errorMessage;
}

void MacApp::ShowMessageBox() {
  std::string message = GetErrorMessage();  // copied under the mutex, released before the alert
  Gui::Window* window = delegate ? delegate->window() : nullptr;
  if (window) window->Hide();
  Gui::ShowAlert(window, GetWindowTitle(), message);
}

void MacApp::Terminate() {
  if (delegate) delegate->Terminate();
}

void MacApp::UpdateWindowTitle() {
  if (delegate && delegate->window()) delegate->window()->SetTitle(GetWindowTitle());
}

void MacApp::CloseWindow() {
  // The close request is posted, so the caller returns before it is handled. The lambda captures
  // the delegate and not this, so it does not need the MacApp to be alive by itself;
  // WindowShouldClose checks for that.
  BootstrapperAppDelegate* d = delegate;
  if (!d) {
    RequestQuit();
    return;
  }
  Gui::PostToMainLoop([d] { d->WindowShouldClose(); });
}

// The distances are ignored, because the view works out the new origin from the pointer's position
// on the desktop.
void MacApp::DragWindow(float, float) {
  if (delegate && delegate->view()) delegate->view()->DragWindow();
}

void MacApp::ToggleMiniaturize() {
  Gui::Window* window = delegate ? delegate->window() : nullptr;
  if (!window) return;
  if (window->IsIconified())
    window->Deiconify();
  else
    window->Iconify();
}

// ------------------------------------------------------------------ view

void BootstrapperView::DrawRect(Gui::Canvas& canvas, int32_t, int32_t height) {
  ui::Screen* screen = gui ? gui->CurrentUiScreen() : nullptr;
  if (!screen) return;
  GuardEvent(gui, "drawing", [&] {
    ui::CairoDrawContext context(canvas, static_cast<float>(height));
    screen->Draw(context);
  });
}

void BootstrapperView::MouseDown(double x, double y) {
  // Stored before the event is passed on, because a drag handler ends in DragWindow, which
  // measures from this point.
  m_location = {x, y};
  if (ui::Screen* screen = gui->CurrentUiScreen())
    GuardEvent(gui, "mouse press", [&] { screen->OnMouseDown(static_cast<float>(x), static_cast<float>(y)); });
  gui->WakeTick();  // the screen may look different now
}

void BootstrapperView::MouseUp(double x, double y) {
  m_location = {x, y};
  if (ui::Screen* screen = gui->CurrentUiScreen())
    GuardEvent(gui, "mouse release", [&] { screen->OnMouseUp(static_cast<float>(x), static_cast<float>(y)); });
  gui->WakeTick();
}

void BootstrapperView::MouseMoved(double x, double y, bool dragging) {
  GuardEvent(gui, "mouse motion", [&] { TrackMouse(x, y, dragging); });
}

void BootstrapperView::TrackMouse(double x, double y, bool dragging) {
  ui::Screen* screen = gui->CurrentUiScreen();
  if (!screen) return;
  float fx = static_cast<float>(x), fy = static_cast<float>(y);
  // Turns motion into enter and exit events by comparing each area with its last known state, so
  // moving about inside an area sends nothing. The right and top edges are outside: an area at x
  // 10 with width 20 contains 10 but not 30.
  for (auto& area : trackingAreas) {
    bool inside = fx >= area.rect.x && fx < area.rect.x + area.rect.width && fy >= area.rect.y &&
                  fy < area.rect.y + area.rect.height;
    if (inside == area.inside) continue;
    area.inside = inside;
    gui->WakeTick();
    if (inside)
      screen->OnMouseEnter(fx, fy);
    else
      screen->OnMouseExit(fx, fy);
  }
  if (dragging) {
    screen->OnMouseDragged(fx, fy);
    gui->WakeTick();
  }
}

void BootstrapperView::MouseExitedWindow() {
  ui::Screen* screen = gui->CurrentUiScreen();
  // Leaving the window may bring no further motion, so the areas still marked inside are closed
  // here. The point (-1, -1) is a filler: Screen sends the exit to the element it remembers
  // without a hit test.
  for (auto& area : trackingAreas) {
    if (!area.inside) continue;
    area.inside = false;
    gui->WakeTick();
    if (screen) screen->OnMouseExit(-1, -1);
  }
}

// Returns true when the key was consumed. Without a screen even Enter is left to the window.
bool BootstrapperView::KeyDown(uint32_t keyval) {
  if (!gui || !gui->currentScreen) return false;
  if (keyval == kKeyReturn || keyval == kKeyKeypadEnter) {
    GuardEvent(gui, "key handling", [&] { gui->OnEnterKey(); });
    gui->WakeTick();
    return true;
  }
  return false;
}

// Starts each area as outside, so an element already under the pointer gets its enter event with
// the next motion. Hidden elements get areas too, since visibility can change without a reload;
// TopmostHit checks it when the pointer enters.
void BootstrapperView::ResetTrackingAreas() {
  trackingAreas.clear();
  ui::Screen* screen = gui ? gui->CurrentUiScreen() : nullptr;
  if (!screen) return;
  for (auto it = screen->elements.rbegin(); it != screen->elements.rend(); ++it)
    if ((*it)->WantsTracking()) trackingAreas.push_back({(*it)->Bounds(), false});
}

void BootstrapperView::DragWindow() {
  BootstrapperAppDelegate* d = gui ? gui->delegate : nullptr;
  if (!d || !d->window()) return;
  double screenHeight = d->ScreenHeight();
  Gui::ScreenRect v = Gui::GetScreenVisibleFrame();
  // The desktop counts y from the top and the drag arithmetic from the bottom, so the visible area
  // and the pointer are both converted first. On a screen 1000 high, a pointer at 200 becomes 800.
  ui::mac::Frame visible{static_cast<double>(v.x), ui::mac::FlipScreenY(v.y, v.height, screenHeight),
                         static_cast<double>(v.width), static_cast<double>(v.height)};
  ui::mac::Frame frame = d->WindowFrame();
  double px = 0, py = 0;
  Gui::GetPointerPosition(px, py);
  ui::mac::Point mouse{px, screenHeight - py};
  ui::mac::Point origin = ui::mac::DragOrigin(mouse, m_location, frame.height, visible);
  frame.x = origin.x;
  frame.y = origin.y;
  d->SetWindowFrame(frame);
}

// ------------------------------------------------------------------ delegate

BootstrapperAppDelegate::BootstrapperAppDelegate() {
  if (const char* dir = std::getenv("KOB_GUI_CAPTURE")) captureDir_ = dir;
}

// Repeats the shutdown in case it has not run; a second pass finds the pointers empty and logs
// nothing.
BootstrapperAppDelegate::~BootstrapperAppDelegate() { ApplicationWillTerminate(); }

double BootstrapperAppDelegate::ScreenHeight() const { return Gui::GetScreenFrame().height; }

ui::mac::Frame BootstrapperAppDelegate::WindowFrame() const {
  Gui::ScreenRect f = window_->GetFrame();
  return {static_cast<double>(f.x), ui::mac::FlipScreenY(f.y, f.height, ScreenHeight()), static_cast<double>(f.width),
          static_cast<double>(f.height)};
}

// Inverse of WindowFrame, so the window must exist. The casts cut fractions off: 100.7 becomes
// 100.
void BootstrapperAppDelegate::SetWindowFrame(const ui::mac::Frame& frame) {
  Gui::ScreenRect r;
  r.x = static_cast<int32_t>(frame.x);
  r.width = static_cast<int32_t>(frame.width);
  r.height = static_cast<int32_t>(frame.height);
  r.y = static_cast<int32_t>(ui::mac::FlipScreenY(frame.y, frame.height, ScreenHeight()));
  window_->SetFrame(r);
}

void BootstrapperAppDelegate::AwakeFromNib(GuiDependencies dependencies) {
  InitCommandLine();
  macApp = MacApp::Create(this, std::move(dependencies));
  // Before the worker starts: it may ask for a tick at once.  When its
  // thread ends, the ticks that close the window follow without a pause.
  MacApp* app = macApp.get();
  macApp->SetTickWaker([this, app] { RequestTick(0, app->RunIsOver()); });
  view_ = std::make_unique<BootstrapperView>(macApp.get());
  Gui::WindowCallbacks callbacks;
  BootstrapperView* view = view_.get();
  callbacks.draw = [view](Gui::Canvas& canvas, int32_t w, int32_t h) { view->DrawRect(canvas, w, h); };
  // The window counts y from the top and the screen from the bottom: with a content height of 400,
  // y 30 becomes 370. The height is read at each event, so it fits the screen loaded at that time.
  callbacks.mouseDown = [view](double x, double y) { view->MouseDown(x, view->contentHeight - y); };
  callbacks.mouseUp = [view](double x, double y) { view->MouseUp(x, view->contentHeight - y); };
  callbacks.mouseMoved = [view](double x, double y, bool dragging) {
    view->MouseMoved(x, view->contentHeight - y, dragging);
  };
  callbacks.mouseLeft = [view] { view->MouseExitedWindow(); };
  callbacks.key = [view](uint32_t keyval, uint32_t) { return view->KeyDown(keyval); };
  callbacks.closeRequest = [this] { WindowShouldClose(); };
  callbacks.painted = [this] { AfterPaint(); };
  window_ = std::make_unique<CustomWindow>(std::move(callbacks));

  // Started after the view and window exist, since OnScreenLoaded does nothing without a window.
  macApp->Start();  // the "Bootstrapper" thread begins; the title is set
  LocalizeMainMenu();
  // Centre the (still hidden) window on the screen.
  Gui::ScreenRect screen = Gui::GetScreenFrame();
  Gui::ScreenRect frame = window_->GetFrame();
  // Half of the space left over goes on each side: a window 400 wide on a screen 1920 wide starts
  // 760 from the screen's left edge.
  window_->Move(screen.x + (screen.width - frame.width) / 2, screen.y + (screen.height - frame.height) / 2);
}

void BootstrapperAppDelegate::LocalizeMainMenu() {
  mainMenu = MakeMainMenu(*this);
  MacApp* app = macApp.get();
  ui::mac::LocalizeMainMenu(mainMenu, [app](const std::string& key) { return app->Services().GetString(key); });
  // Held in a std::function so that the lambda can call itself for submenus; a node without items
  // ends the recursion. The reference to convert stays valid because it is used within this method
  // alone.
  std::function<std::vector<Gui::MenuItem>(const std::vector<ui::mac::MenuNode>&)> convert =
      [&convert](const std::vector<ui::mac::MenuNode>& nodes) {
        std::vector<Gui::MenuItem> items;
        for (const auto& node : nodes) {
          Gui::MenuItem item;
          item.title = node.title;
          item.activate = node.action;
          item.accelerator = node.accelerator;
          item.submenu = convert(node.items);
          items.push_back(std::move(item));
        }
        return items;
      };
  if (window_) window_->SetMenu(convert(mainMenu));
}

std::string RunningVersionText() {
  // The running bundle's own version; a program outside a bundle has the
  // version it was built with.
  Version version;
  const std::string bundle = Kobrinth::Platform::MainBundlePath();
  // An unreadable or invalid bundle version also falls through to the built-in one.
  if (!bundle.empty() && Version::ReadBundleVersion(bundle, version) && version.IsValid()) return version.ToString();
  return KOB_VERSION_STRING;
}

std::vector<ui::mac::MenuNode> MakeMainMenu(BootstrapperAppDelegate& delegate) {
  // The menu actions keep this pointer, so the delegate has to outlive the menu. macApp and the
  // window are looked up when an item is chosen, as they may be gone by then.
  BootstrapperAppDelegate* d = &delegate;
  ui::mac::MenuNode about{"Menu_About",
                          "",
                          "",
                          [d] {
                            if (d->macApp)
                              Gui::ShowAlert(d->window(), d->macApp->GetWindowTitle(), RunningVersionText());
                          },
                          {}};
  ui::mac::MenuNode hide{"Menu_Hide",
                         "",
                         "<Control>h",
                         [d] {
                           if (d->window()) d->window()->Iconify();
                         },
                         {}};
  // No "Hide Others" and "Show All": a Linux desktop lets no program hide or
  // show the windows of the others, and this program has no other window.
  ui::mac::MenuNode quit{"Menu_Quit", "", "<Control>q", [d] { d->Quit(); }, {}};
  ui::mac::MenuNode app{"Corvane", "Corvane", "", nullptr, {about, hide, quit}};
  return {app};
}

void BootstrapperAppDelegate::ApplicationDidFinishLaunching() {
  // Waiting for events is not hanging: the tick does not beat while idle.
  Gui::SetMainLoopWaitHook([](bool waiting) { GuiController::MainLoopWaiting(waiting); });
  {
    // Counts as a tick, so that paced requests made from now on keep their distance from the
    // launch.
    std::lock_guard<std::mutex> hold(tickMutex_);
    lastTickMs_ = MonotonicMs();
  }
  RequestTick(kTickMs);
}

// Keeps one effective tick pending; tickDueMs_ holds its time, and 0 means none. A paced tick
// waits for its distance from the last one: after a tick at 1000, a request at 1100 without delay
// is due at 1330, while an unpaced one is due at 1100. A request no earlier than the pending one
// is dropped. An earlier one replaces it, and the old timer finds another due time and returns.
// The mutex is needed because the worker thread may call this too.
void BootstrapperAppDelegate::RequestTick(uint32_t delayMs, bool unpaced) {
  std::lock_guard<std::mutex> hold(tickMutex_);
  const uint64_t now = MonotonicMs();
  const uint64_t due = unpaced ? now + delayMs : std::max(now + delayMs, lastTickMs_ + kTickMs);
  if (tickDueMs_ != 0 && tickDueMs_ <= due) return;
  tickDueMs_ = due;
  Gui::AddTimerOnce(static_cast<uint32_t>(due - now), [this, due] {
    {
      std::lock_guard<std::mutex> hold(tickMutex_);
      if (tickDueMs_ != due) return;  // replaced by an earlier one, which has run
      tickDueMs_ = 0;
      lastTickMs_ = MonotonicMs();
    }
    // Called after the lock is released, because Process requests the next tick and would
    // otherwise wait for a mutex its own thread holds.
    Process();
  });
}

void BootstrapperAppDelegate::Process() {
  if (!macApp) return;
  if (window_) window_->QueueDraw();
  macApp->Process();
  // Tested again because the controller's Process may have led to the shutdown that releases it.
  if (!macApp) return;
  const int32_t next = macApp->NextTickDelayMs();
  // A negative delay sets no timer; the next tick then comes from a wake request. Once the run is
  // over, the ticks are no longer spaced.
  if (next >= 0) RequestTick(static_cast<uint32_t>(next), macApp->RunIsOver());
}

bool BootstrapperAppDelegate::ApplicationShouldTerminate() {
  // A running driver thread is asked to stop and termination is refused for now; the caller has to
  // try again or wait for the controller to end the program.
  if (macApp && macApp->bootstrap && macApp->bootstrap->IsThreadRunning()) {
    macApp->RequestQuit();
    return false;
  }
  return true;
}

void BootstrapperAppDelegate::Quit() {
  if (ApplicationShouldTerminate()) Terminate();
}

void BootstrapperAppDelegate::WindowShouldClose() {
  if (macApp) macApp->RequestQuit();
}

void BootstrapperAppDelegate::Terminate() { Gui::QuitMainLoop(); }

void BootstrapperAppDelegate::ApplicationWillTerminate() {
  // Read before the reset below, since the error text belongs to the controller.
  if (macApp && !macApp->GetErrorCodeText().empty()) exitCode_ = 1;
  if (macApp) {
    CRVN_LOG(Log(), crvn::log::kInfo) << "The program ends with exit code " << exitCode_ << ".";
  }
  // The app goes first, because its driver's thread may still request ticks from this delegate and
  // its code uses the view and the window.
  macApp.reset();  // the controller, its screens and its driver
  view_.reset();
  window_.reset();
}

void BootstrapperAppDelegate::AfterPaint() {
  // Does nothing unless a capture directory was given in the environment. The flag joins several
  // paints into one capture until the posted one has run.
  if (captureDir_.empty() || captureQueued_ || !macApp) return;
  captureQueued_ = true;
  Gui::PostToMainLoop([this] {
    captureQueued_ = false;
    if (!window_ || !macApp || macApp->currentScreenName.empty()) return;
    // One image is kept for each screen name, and window.png holds the latest.
    window_->CaptureToPng(captureDir_ + "/" + macApp->currentScreenName + ".png");
    window_->CaptureToPng(captureDir_ + "/window.png");
    Gui::ScreenRect f = window_->GetFrame();
    std::string state = "screen=" + macApp->currentScreenName + "\nframe=" + std::to_string(f.x) + "," +
                        std::to_string(f.y) + "," + std::to_string(f.width) + "," + std::to_string(f.height) +
                        "\ntitle=" + window_->GetTitle() + "\nlocale=" + macApp->Services().GetLocale() + "\nmenu=";
    for (const auto& title : window_->MenuTitles()) state += title + "|";
    state += "\n";
    std::string path = captureDir_ + "/state.txt";
    // Written without following a link at either name.
    if (std::FILE* out = Kobrinth::Platform::OpenOwnedStream((path + ".part").c_str(), "w")) {
      const bool written = std::fwrite(state.data(), 1, state.size(), out) == state.size();
      // fclose comes first in the condition, so the stream is closed even after a short write, and
      // its result counts because buffered data may fail to reach the disk only then. The rename
      // follows a full write, so a reader of state.txt does not meet a half-written one.
      if (std::fclose(out) == 0 && written) Kobrinth::Platform::RenameEntry(path + ".part", path);
    }
  });
}

// ------------------------------------------------------------------ resources

void InstallProgramResources() {
  // Gives the toolkit its access to the program's resources as a set of functions, so they have to
  // be installed before a screen is loaded.
  ui::Resources r;
  r.loadJson = [](const std::string& name) {
    std::string text;
    if (!LoadJsonResource(name, text)) throw std::runtime_error("Missing JSON resource: " + name);
    return text;
  };
  r.languageList = [] { return Localization::GetLanguageList(); };
  r.languageNames = [] { return Localization::GetLanguageNames(); };
  r.firstValidFont = [](const std::string& locale) { return Localization::GetFirstValid(locale); };
  r.currentLocale = [] { return Localization::GetLocale(); };
  r.resourcePath = [](const std::string& fileName) {
    // Splits at the last dot, so "a.b.png" is looked up as "a.b" with extension "png". A name
    // without a dot is returned as found, while the others are opened as a test and give an empty
    // path if that fails.
    auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return GetMainBundleResourceFile(fileName, "");
    std::string path = GetMainBundleResourceFile(fileName.substr(0, dot), fileName.substr(dot + 1));
    std::ifstream probe(path, std::ios::binary);
    return probe ? path : std::string();
  };
  r.openUrl = [](const std::string& url) { return Kobrinth::Mac::OpenURL(url.c_str()); };
  ui::SetResources(std::move(r));
}

}  // namespace Bootstrapper
