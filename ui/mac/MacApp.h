#pragma once
// The desktop shell of the bootstrapper: the application delegate that makes
// the controller and drives it with its tick (at most every 0.33 s while
// something changes, none while the screen waits), the borderless window,
// the content view that draws the current screen and turns mouse and key
// events into toolkit calls, and Bootstrapper::MacApp, the controller's
// desktop implementation.  Everything runs on the GUI thread.
//
// The window system is reached through platform/gui/Shell.h.  Setting the
// environment variable KOB_GUI_CAPTURE to a folder makes the delegate write
// "<screen>.png" and "window.png" captures and a "state.txt" after every
// painted frame (the screenshot tests read them).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/GuiController.h"
#include "ui/Widgets.h"
#include "ui/mac/MainMenu.h"
#include "ui/mac/WindowMath.h"

#include "platform/gui/Shell.h"

namespace Bootstrapper {

class BootstrapperAppDelegate;

// The borderless window: RGBA, transparent where the layout's images do not
// draw, and able to take the keyboard (the platform window does all that).
class CustomWindow : public Kobrinth::Platform::Gui::Window {
 public:
  using Window::Window;
  bool CanBecomeKeyWindow() const { return true; }

  ui::mac::Point initialLocation;
  bool captionHit = false;
};

class MacApp : public GuiController {
 public:
  static std::shared_ptr<MacApp> Create(BootstrapperAppDelegate* delegate, GuiDependencies dependencies = {});
  MacApp(BootstrapperAppDelegate* delegate, GuiDependencies dependencies);
  ~MacApp() override;

  void OnScreenLoaded() override;
  bool ChooseFolder(std::string& path, const std::string& folderName) override;
  void UpdateBootstrapProgress() override;
  void UpdateErrorScreen() override;
  void Refresh() override {}
  void ShowMessageBox() override;
  void Terminate() override;
  void UpdateWindowTitle() override;
  void CloseWindow() override;
  void DragWindow(float x, float y) override;
  void ToggleMiniaturize() override;
  std::unique_ptr<GuiScreen> LoadScreen(const std::string& name) override;
  void RefreshDefaultFace() override;

  std::string GetWindowTitle();
  void Start();
  bool CanTerminate();
  // An exception left an event handler: quit and move to the shutdown state.
  void FailEvent();
  // The current screen as the toolkit's screen (null before the first one).
  ui::Screen* CurrentUiScreen() const;

  BootstrapperAppDelegate* delegate;
  std::string lastErrorCodeText;
  std::string lastErrorMessage;
};

// Joins the chosen folder and the product folder name; false (logged) when
// the result would not fit the 1024-byte paths of the core.
bool JoinChosenFolder(const std::string& folder, const std::string& folderName, std::string& out);

// A tracking area of the content view: the rect of an element that wants
// mouse entry and exit.
struct TrackingArea {
  ui::Rect rect;
  bool inside = false;
};

class BootstrapperView {
 public:
  explicit BootstrapperView(MacApp* gui) : gui(gui) {}

  void DrawRect(Kobrinth::Platform::Gui::Canvas& canvas, int32_t width, int32_t height);
  // Points in the window from its lower left.
  void MouseDown(double x, double y);
  void MouseUp(double x, double y);
  void MouseMoved(double x, double y, bool dragging);
  void TrackMouse(double x, double y, bool dragging);
  void MouseExitedWindow();
  // Return and keypad Enter go to the controller; true when handled.
  bool KeyDown(uint32_t keyval);
  void DragWindow();
  // Replaces the tracking areas by those of the current screen's elements.
  void ResetTrackingAreas();

  ui::mac::Point m_location;
  MacApp* gui;
  std::vector<TrackingArea> trackingAreas;
  float contentHeight = 0;
};

class BootstrapperAppDelegate {
 public:
  BootstrapperAppDelegate();
  ~BootstrapperAppDelegate();

  // Parses the command line, makes the controller, the window and its view,
  // starts the worker; the window stays hidden until the first screen.
  void AwakeFromNib(GuiDependencies dependencies = {});
  void ApplicationDidFinishLaunching();
  void Process();
  // A tick in `delayMs` at the earliest, and never sooner than 0.33 s after
  // the last one unless `unpaced` (the run is over: the ticks left only end
  // the program); a tick already due sooner stands.  Any thread.
  void RequestTick(uint32_t delayMs, bool unpaced = false);
  // True when the application may end now; otherwise a quit is requested.
  bool ApplicationShouldTerminate();
  void Quit();  // the menu's quit and Ctrl+Q
  void WindowShouldClose();
  void ApplicationWillTerminate();
  void LocalizeMainMenu();
  void Terminate();
  // The program's exit status: 1 when the run ended with an error posted.
  int ExitCode() const { return exitCode_; }

  // The screen's frame of the window, in the desktop's lower-left convention.
  ui::mac::Frame WindowFrame() const;
  void SetWindowFrame(const ui::mac::Frame& frame);
  double ScreenHeight() const;

  CustomWindow* window() const { return window_.get(); }
  BootstrapperView* view() const { return view_.get(); }

  std::shared_ptr<MacApp> macApp;
  std::vector<ui::mac::MenuNode> mainMenu;

 private:
  void AfterPaint();

  std::unique_ptr<CustomWindow> window_;
  std::unique_ptr<BootstrapperView> view_;
  std::mutex tickMutex_;
  uint64_t tickDueMs_ = 0;   // when the scheduled tick runs; 0: none scheduled
  uint64_t lastTickMs_ = 0;  // when the last tick ran
  std::string captureDir_;
  bool captureQueued_ = false;
  int exitCode_ = 0;
};

// The main menu as the interface file authors it (titles are string keys):
// the application's item with About (the program's name and version in an
// alert), Hide (iconifies the window) and Quit.
std::vector<ui::mac::MenuNode> MakeMainMenu(BootstrapperAppDelegate& delegate);

// The version the About alert shows: the running bundle's, else the one
// the program was built with.
std::string RunningVersionText();

// Points the toolkit at the program's bundle resources, string tables and
// fonts.
void InstallProgramResources();

}  // namespace Bootstrapper
