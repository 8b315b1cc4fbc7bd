/*
 * Connects the program's callbacks to GTK3: the main loop with its timers and posted functions,
 * one undecorated window, its popup menu and the modal dialogs. Initialize must succeed before a
 * window is made. GTK signals reach static handlers in Window::Impl, which get the Impl pointer as
 * user data and pass the event on to whichever callback is set. Functions given to the loop are
 * moved to the heap, and either live for the process or are deleted after their single run.
 */
#include "platform/gui/Shell.h"

#include <fcntl.h>
#include <cstdlib>

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileControl.h"

namespace Kobrinth::Platform::Gui {

namespace {

// The stored function is kept, as the source fires again. GLib does not dispatch a source inside
// itself, so a tick that runs a nested loop is not entered a second time until it returns.
gboolean RunTimer(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

// Owns the function it is given: it runs it once, frees it and removes the source. AddTimerOnce
// and PostToMainLoop both hand over their functions this way.
gboolean RunPosted(gpointer data) {
  auto* function = static_cast<std::function<void()>*>(data);
  (*function)();
  delete function;
  return G_SOURCE_REMOVE;
}

// The loop's own wait for events, wrapped so that the hook hears of it.
GPollFunc g_systemPoll = nullptr;
std::function<void(bool)>* g_waitHook = nullptr;  // lives for the process

gint PollWithHook(GPollFD* fds, guint count, gint timeout) {
  // A timeout of 0 only looks for ready events and does not sleep, so the hook is left out. A
  // timeout of 16 or of -1 (no limit) may sleep and is bracketed by the two hook calls.
  if (timeout == 0 || !g_waitHook) return g_systemPoll(fds, count, timeout);
  (*g_waitHook)(true);
  const gint result = g_systemPoll(fds, count, timeout);
  (*g_waitHook)(false);
  return result;
}

}  // namespace

bool Initialize(int* argc, char*** argv) {
  // The window draws with cairo alone: without this, opening the display
  // loads and starts the GL drivers to choose visuals for GL (most of the
  // toolkit's start-up, on a software renderer).  Only the toolkit's own
  // start-up sees the setting: the programs started later inherit the
  // environment as it was.
  const bool given = std::getenv("GDK_GL") != nullptr;
  // A value already in the environment wins, even an empty one. Changing the environment is not
  // thread safe, so this belongs before other threads start.
  if (!given) ::setenv("GDK_GL", "disable", 1);
  const bool opened = gtk_init_check(argc, argv);
  // Removing the variable restores the former state, since it was set here only when absent.
  if (!given) ::unsetenv("GDK_GL");
  return opened;
}

void RunMainLoop() { gtk_main(); }

void QuitMainLoop() {
  // Quitting with no loop running would make GTK log an error, so the call then does nothing. With
  // nested gtk_main loops only the innermost one ends.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void AddTimer(uint32_t intervalMs, std::function<void()> tick) {
  auto* stored = new std::function<void()>(std::move(tick));  // lives for the process
  g_timeout_add_full(G_PRIORITY_DEFAULT, intervalMs, RunTimer, stored, nullptr);
}

void AddTimerOnce(uint32_t delayMs, std::function<void()> fire) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, delayMs, RunPosted, new std::function<void()>(std::move(fire)), nullptr);
}

void SetMainLoopWaitHook(std::function<void(bool waiting)> hook) {
  GMainContext* context = g_main_context_default();
  // The system's function is saved on the first call only. Saving it again would store
  // PollWithHook itself, which would then call itself without end.
  if (!g_systemPoll) g_systemPoll = g_main_context_get_poll_func(context);
  delete g_waitHook;
  // The hook must hold a callable: PollWithHook tests the pointer, not the function inside.
  g_waitHook = new std::function<void(bool)>(std::move(hook));
  g_main_context_set_poll_func(context, PollWithHook);
}

void PostToMainLoop(std::function<void()> function) {
  // Default priority puts posted work level with events and timers. At the usual idle priority it
  // would wait behind redraws and could be held up by a busy window.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(function)), nullptr);
}

ScreenRect GetScreenFrame() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays name no primary monitor; the first one then stands in. Without any monitor the
  // result is an empty rect.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// Picks the monitor in the same way as GetScreenFrame, so the two rects describe the same screen
// and can be compared.
ScreenRect GetScreenVisibleFrame() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

void GetPointerPosition(double& x, double& y) {
  // Set first, so that the early returns below leave defined values.
  x = y = 0;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  x = px;
  y = py;
}

// The state behind a Window. Its address is handed to GTK as raw user data, so it must stay put
// and outlive the widgets; the window's destructor destroys them in its body, before impl_ is
// released.
struct Window::Impl {
  WindowCallbacks callbacks;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* menu = nullptr;
  GtkAccelGroup* accelerators = nullptr;
  // Menu signals hold raw pointers to these functions. Each has its own heap block, so growth of
  // the vector moves only the owners and the pointers stay good.
  std::vector<std::unique_ptr<std::function<void()>>> menuActions;
  std::vector<std::string> menuTitles;
  // True from a first-button press in the area until its release is seen.
  bool buttonHeld = false;

  // The window is app-paintable, so GTK lays down no background; the old pixels are first replaced
  // with full transparency. The Canvas exists only during the callback, which must not keep a
  // reference to it.
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 1, 1, 1, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (self->callbacks.draw) {
      Canvas canvas(cr);
      self->callbacks.draw(canvas, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    }
    return TRUE;
  }

  // Comes from the window's frame clock and not from OnDraw, so it follows the whole paint phase
  // of a frame.
  static void OnAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->callbacks.painted) self->callbacks.painted();
  }

  static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->type != GDK_BUTTON_PRESS) return TRUE;  // double clicks come as two presses as well
    if (event->button == 1) {
      self->buttonHeld = true;
      if (self->callbacks.mouseDown) self->callbacks.mouseDown(event->x, event->y);
    } else if (event->button == 3 && self->menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  static gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->button == 1) {
      self->buttonHeld = false;
      if (self->callbacks.mouseUp) self->callbacks.mouseUp(event->x, event->y);
    }
    return TRUE;
  }

  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both tests are needed. The flag says that the press began here, and the event's mask catches
    // a release that never arrived: if another grab took it, buttonHeld is still true but the mask
    // is clear, and dragging is false.
    bool dragging = self->buttonHeld && (event->state & GDK_BUTTON1_MASK);
    if (self->callbacks.mouseMoved) self->callbacks.mouseMoved(event->x, event->y, dragging);
    return TRUE;
  }

  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->callbacks.mouseLeft) self->callbacks.mouseLeft();
    return FALSE;
  }

  // Runs before the window's own key handling, so the callback can claim a key that is also a menu
  // shortcut.
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->callbacks.key && self->callbacks.key(event->keyval, event->state)) return TRUE;
    return FALSE;  // accelerators and the default handling
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->callbacks.closeRequest) self->callbacks.closeRequest();
    // Returning TRUE stops GTK's default answer, which is to destroy the window and would leave
    // impl_->window dangling.
    return TRUE;  // never closes by itself
  }

  static void OnMenuItem(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

  // Fills one menu level and calls itself for submenus. A title is recorded before those of its
  // submenu, so File with Open inside, followed by Quit, gives File, Open, Quit.
  void AddItems(GtkWidget* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
      menuTitles.push_back(item.title);
      // An empty function would throw when called, so such an item gets no handler.
      if (item.activate) {
        menuActions.push_back(std::make_unique<std::function<void()>>(item.activate));
        g_signal_connect(widget, "activate", G_CALLBACK(OnMenuItem), menuActions.back().get());
      }
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods = static_cast<GdkModifierType>(0);
        gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
        // Parsing leaves the key at 0 when the text is not a valid accelerator; the item then has
        // no shortcut but still works by mouse. "<Control>q" gives the q key with the control
        // modifier.
        if (key) gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
      }
      if (!item.submenu.empty()) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
        AddItems(sub, item.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
  }
};

Window::Window(WindowCallbacks callbacks) : impl_(std::make_unique<Impl>()) {
  impl_->callbacks = std::move(callbacks);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = window;
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  // The visual is fixed once the window is realized, so it has to be chosen before that. Where the
  // screen offers no RGBA visual, the default one stays.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);

  GtkWidget* area = gtk_drawing_area_new();
  impl_->area = area;
  gtk_widget_set_can_focus(area, TRUE);
  // A drawing area does not receive these input events unless it asks for them.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(Impl::OnDraw), impl_.get());
  g_signal_connect(area, "button-press-event", G_CALLBACK(Impl::OnPress), impl_.get());
  g_signal_connect(area, "button-release-event", G_CALLBACK(Impl::OnRelease), impl_.get());
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(Impl::OnMotion), impl_.get());
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(Impl::OnLeave), impl_.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(Impl::OnKey), impl_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::OnDelete), impl_.get());

  impl_->accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), impl_->accelerators);

  // Realizing creates the GDK window without showing it. The frame clock exists only from then on,
  // so the after-paint handler can be connected below.
  gtk_widget_realize(window);
  gtk_widget_show(area);
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window))
    g_signal_connect(clock, "after-paint", G_CALLBACK(Impl::OnAfterPaint), impl_.get());
}

Window::~Window() {
  // The clock is GDK's object and not a child widget, so its handler is cut off explicitly before
  // the Impl goes.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(impl_->window))
    g_signal_handlers_disconnect_by_data(clock, impl_.get());
  // The menu has a toplevel of its own and is not among the window's children, so it is destroyed
  // separately.
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  gtk_widget_destroy(impl_->window);
  // Drops the reference from gtk_accel_group_new; the window held another of its own.
  g_object_unref(impl_->accelerators);
}

void Window::SetTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str()); }

std::string Window::GetTitle() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  // GTK gives null while no title has been set, and a std::string cannot be built from that.
  return title ? title : "";
}

ScreenRect Window::GetFrame() const {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {x, y, w, h};
}

void Window::SetFrame(const ScreenRect& frame) {
  // A window that is not resizable takes its size from what its content asks for, so the request
  // on the area is what carries the new size.
  gtk_widget_set_size_request(impl_->area, frame.width, frame.height);
  // GTK accepts only positive sizes here, so 0 or less becomes 1.
  gtk_window_resize(GTK_WINDOW(impl_->window), frame.width > 0 ? frame.width : 1, frame.height > 0 ? frame.height : 1);
  gtk_window_move(GTK_WINDOW(impl_->window), frame.x, frame.y);
  QueueDraw();
}

void Window::Move(int32_t x, int32_t y) { gtk_window_move(GTK_WINDOW(impl_->window), x, y); }

void Window::Show() {
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  gtk_widget_grab_focus(impl_->area);
}

void Window::Hide() { gtk_widget_hide(impl_->window); }

// This is the widget's own flag: it stays true while the window is iconified or covered by others.
bool Window::IsVisible() const { return gtk_widget_get_visible(impl_->window); }

// Reads the state last reported to GDK, so it may lag for a moment behind Iconify or Deiconify.
bool Window::IsIconified() const {
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

void Window::Iconify() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void Window::Deiconify() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
void Window::QueueDraw() { gtk_widget_queue_draw(impl_->area); }

void Window::SetMenu(const std::vector<MenuItem>& items) {
  // The old menu goes before its actions are cleared, because its items point at them.
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  impl_->menuActions.clear();
  impl_->menuTitles.clear();
  impl_->menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(impl_->menu), impl_->accelerators);
  impl_->AddItems(impl_->menu, items);
  // Makes the items and submenus visible for the later popup; a GtkMenu does not show itself on
  // this call.
  gtk_widget_show_all(impl_->menu);
  gtk_menu_attach_to_widget(GTK_MENU(impl_->menu), impl_->area, nullptr);
}

std::vector<std::string> Window::MenuTitles() const { return impl_->menuTitles; }

// Writes to a neighbouring ".part" file and renames it over the target only when all went well. A
// reader of the path therefore finds either the old picture or the complete new one, and a failure
// leaves the old one alone.
bool Window::CaptureToPng(const std::string& path) const {
  GdkWindow* w = gtk_widget_get_window(impl_->area);
  if (!w || !gtk_widget_get_visible(impl_->window)) return false;
  int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
  if (!pixbuf) return false;
  // The picture goes to a descriptor opened without following a link.
  std::string temporary = path + ".part";
  int fd = OpenOwnedFile(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    g_object_unref(pixbuf);
    return false;
  }
  // The encoder hands over the PNG in pieces, and write may accept only part of one: of 10000
  // bytes with 4096 taken, the loop goes on with 5904. An interrupted call is repeated; any other
  // error, or no progress at all, stops the save.
  auto write = [](const gchar* data, gsize size, GError**, gpointer user) -> gboolean {
    const int out = *static_cast<int*>(user);
    while (size > 0) {
      ssize_t n = ::write(out, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return FALSE;
      data += n;
      size -= static_cast<gsize>(n);
    }
    return TRUE;
  };
  bool ok = gdk_pixbuf_save_to_callback(pixbuf, write, &fd, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  return ok;
}

void* Window::NativeWindow() const { return impl_->window; }

bool ChooseDirectory(Window* parent, const std::string& title, const std::string& acceptLabel, std::string& folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent->NativeWindow()) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  acceptLabel.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  bool chosen = false;
  // Runs a nested main loop, so timers and posted functions go on firing while the dialog is open.
  // Closing the dialog or pressing Escape gives another response and counts as cancelled.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // A choice without a local path gives null; the folder is then unchanged and the result false.
    // The returned string belongs to the caller and is freed with g_free.
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      folder = name;
      g_free(name);
      chosen = true;
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void ShowAlert(Window* parent, const std::string& text, const std::string& informative) {
  // The text is passed as an argument and never as the format, so a message such as "50%s" appears
  // literally.
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->NativeWindow()) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace Kobrinth::Platform::Gui
