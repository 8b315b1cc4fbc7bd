#pragma once
// The desktop shell over GTK3: one borderless window with an RGBA visual and
// a drawing area, the main loop with its repeating timer, modal folder
// chooser and alert, a popup menu with accelerators, the pointer and the
// screen's geometry, and a capture of the window's pixels to PNG.
//
// Coordinates here are GTK's: screen and window origins at the top left,
// y downwards.  Everything runs on the thread that called Initialize (the
// GUI thread); PostToMainLoop may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/Canvas.h"

namespace Kobrinth::Platform::Gui {

// Opens the display; false when there is none (the program cannot show a
// window).  No application object is made: every launch is its own process.
bool Initialize(int* argc, char*** argv);

void RunMainLoop();
void QuitMainLoop();
// A repeating timer of `intervalMs`; it also fires while a modal dialog or
// a menu runs (their loops are nested in the main loop).
void AddTimer(uint32_t intervalMs, std::function<void()> tick);
// Runs `fire` once on the GUI thread after `delayMs` (any thread may ask).
void AddTimerOnce(uint32_t delayMs, std::function<void()> fire);
// Runs the function on the GUI thread at the next turn of the main loop.
void PostToMainLoop(std::function<void()> function);
// `hook(true)` just before the main loop (or a nested one) waits for events
// and `hook(false)` as soon as it wakes; both on the GUI thread.  Call once,
// before the loop runs.
void SetMainLoopWaitHook(std::function<void(bool waiting)> hook);

struct ScreenRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
// The whole screen and the part not taken by panels (both from the top left).
ScreenRect GetScreenFrame();
ScreenRect GetScreenVisibleFrame();
// The pointer on the screen, read now (outside the event stream).
void GetPointerPosition(double& x, double& y);

struct MenuItem {
  std::string title;
  std::function<void()> activate;  // empty: no action
  std::string accelerator;         // "<Control>q" or ""
  std::vector<MenuItem> submenu;
};

struct WindowCallbacks {
  std::function<void(Canvas& canvas, int32_t width, int32_t height)> draw;
  std::function<void(double x, double y)> mouseDown;  // first button, window coordinates
  std::function<void(double x, double y)> mouseUp;
  // Every pointer motion; `dragging` while the first button is held.
  std::function<void(double x, double y, bool dragging)> mouseMoved;
  std::function<void()> mouseLeft;
  // A key with GDK's key value; true when handled.
  std::function<bool(uint32_t keyval, uint32_t modifiers)> key;
  // The window manager asks to close the window; the window stays.
  std::function<void()> closeRequest;
  // After a frame has been painted.
  std::function<void()> painted;
};

class Window {
 public:
  explicit Window(WindowCallbacks callbacks);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetTitle(const std::string& title);
  std::string GetTitle() const;
  // The window's frame on the screen (top-left origin).
  ScreenRect GetFrame() const;
  void SetFrame(const ScreenRect& frame);
  void Move(int32_t x, int32_t y);
  void Show();  // shows and raises it, taking the keyboard focus
  void Hide();
  bool IsVisible() const;
  bool IsIconified() const;
  void Iconify();
  void Deiconify();
  void QueueDraw();
  // The menu that the right mouse button opens; its accelerators work
  // while the window has the focus.
  void SetMenu(const std::vector<MenuItem>& items);
  // Titles of the menu as built (depth first), for tests.
  std::vector<std::string> MenuTitles() const;
  // Writes the window's current pixels as PNG; false when not shown.
  bool CaptureToPng(const std::string& path) const;

  void* NativeWindow() const;  // GtkWindow*

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A modal chooser of one existing directory; `folder` is the starting folder
// and receives the choice.  False when cancelled.
bool ChooseDirectory(Window* parent, const std::string& title, const std::string& acceptLabel, std::string& folder);
// A modal warning alert with one "OK" button; the texts are shown as they are.
void ShowAlert(Window* parent, const std::string& text, const std::string& informative);

}  // namespace Kobrinth::Platform::Gui
