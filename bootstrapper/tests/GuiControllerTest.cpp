// The GUI controller without a window: the tick's state table with an
// injected clock, progress and status texts, the task queue, text
// resolution, action binding, the install form and the key handling, over
// recording fakes of the driver, the services and the screens.

#include "bootstrapper/GuiController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <limits>
#include <stdexcept>

#include "bootstrapper/SimpleInstallContext.h"
#include "bootstrapper/tests/GuiFakes.h"
#include "core/Hash.h"

using namespace Bootstrapper;
using guitest::RecordingController;
using guitest::Rig;

namespace {

// One record serves all kinds of element, so a test can look at any field without casting. The
// three handlers stay empty until BindActions fills the one that suits the kind, which lets a test
// prove that nothing was bound.
struct FakeElement {
  std::string kind;  // "label", "button", "link", "frame", "selector", "status", "checkbox", "radio", "progress"
  std::string action;
  bool visible = true;
  std::string text;
  bool alternate = false;
  int32_t state = 0;
  bool selected = false;
  double progress = 0.0;
  std::string url;
  std::function<void()> run;
  std::function<void(float, float)> drag;
  std::function<void(const std::string&, bool)> change;
};

// Keeps a screen's elements in memory in place of real views. Setters ignore an unknown id and
// getters answer with an empty, false or zero value, so the controller can address elements that a
// given layout does not have. Nothing is drawn: the tests read back what the controller stored.
class FakeScreen : public GuiScreen {
 public:
  // The returned reference stays valid while more elements are added, because map nodes do not
  // move. Buttons start disabled, so a test that later finds kButtonUp knows the controller
  // enabled it.
  FakeElement& Add(const std::string& id, const std::string& kind, const std::string& action = "") {
    order.push_back(id);
    auto& e = elements[id];
    e.kind = kind;
    e.action = action;
    if (kind == "button") e.state = kButtonDisabled;
    return e;
  }
  FakeElement* Get(const std::string& id) {
    auto found = elements.find(id);
    return found == elements.end() ? nullptr : &found->second;
  }
  const FakeElement* Get(const std::string& id) const {
    auto found = elements.find(id);
    return found == elements.end() ? nullptr : &found->second;
  }

  bool HasElement(const std::string& id) const override { return Get(id) != nullptr; }
  bool IsVisible(const std::string& id) const override { return Get(id) && Get(id)->visible; }
  void SetVisible(const std::string& id, bool v) override {
    if (auto* e = Get(id)) e->visible = v;
  }
  std::string GetText(const std::string& id) const override { return Get(id) ? Get(id)->text : ""; }
  void SetText(const std::string& id, const std::string& t) override {
    if (auto* e = Get(id)) e->text = t;
  }
  void SetAlternate(const std::string& id, bool a) override {
    if (auto* e = Get(id)) e->alternate = a;
  }
  bool IsAlternate(const std::string& id) const override { return Get(id) && Get(id)->alternate; }
  // Reads as 0 for anything but a button, although SetButtonState stores a state on whatever
  // element has the id.
  int32_t GetButtonState(const std::string& id) const override {
    auto* e = Get(id);
    return e && e->kind == "button" ? e->state : 0;
  }
  void SetButtonState(const std::string& id, int32_t s) override {
    if (auto* e = Get(id)) e->state = s;
  }
  bool IsSelected(const std::string& id) const override { return Get(id) && Get(id)->selected; }
  // Marks the element without clearing its neighbours, so several radios can be selected at once
  // here. A radio also calls the panel handler, synchronously and with true; a checkbox changes
  // silently. Deselection has to be simulated by calling panelHandler directly.
  bool Select(const std::string& id) override {
    auto* e = Get(id);
    if (!e) return false;
    e->selected = true;
    if (e->kind == "radio" && panelHandler) panelHandler(id, true);
    return true;
  }
  void SetProgress(const std::string& id, double p) override {
    if (auto* e = Get(id)) e->progress = p;
  }
  double GetProgress(const std::string& id) const override { return Get(id) ? Get(id)->progress : 0.0; }
  std::string GetUrl(const std::string& id) const override { return Get(id) ? Get(id)->url : ""; }
  void Localize() override { ++localizations; }
  // An element names its action as text, and the lookup is asked with the FNV-1a hash of that
  // text. The handler is attached if the action's slot agrees with the element's kind; a label
  // carrying the text "install" therefore stays without a handler. Unknown actions are passed
  // over.
  void BindActions(const GuiActionLookup& lookup) override {
    for (const auto& id : order) {
      auto& e = elements[id];
      if (e.action.empty()) continue;
      const GuiAction* a = lookup(Kobrinth::Hash::FNV1a32(e.action.data(), e.action.size()));
      if (!a) continue;
      if (a->slot == ACTION_SLOT_BUTTON && e.kind == "button") e.run = a->run;
      if (a->slot == ACTION_SLOT_LINK && e.kind == "link") e.run = a->run;
      if (a->slot == ACTION_SLOT_FRAME_DRAG && e.kind == "frame") e.drag = a->drag;
      if (a->slot == ACTION_SLOT_SELECTOR && e.kind == "selector") e.change = a->change;
    }
  }
  void SetPanelChangeHandler(std::function<void(const std::string&, bool)> handler) override {
    panelHandler = std::move(handler);
  }

  std::vector<std::string> order;
  std::map<std::string, FakeElement> elements;
  std::function<void(const std::string&, bool)> panelHandler;
  int localizations = 0;
};

// Screens as the layouts provide them; the test keeps pointers to them.
struct Screens {
  // The controller owns the screens; these pointers are for looking in and hold as long as it
  // keeps them. A second screen made under the same name replaces the entry.
  std::map<std::string, FakeScreen*> made;
  // Names put here make the factory throw before it builds anything, so such an attempt leaves no
  // entry in `made`. Erasing the name lets a later attempt succeed.
  std::set<std::string> broken;

  // The returned function captures `this`, so the Screens object has to outlive the controller
  // that calls it. Names without a branch below, such as "bootstrap" and "interstitial", get just
  // the frame and the close button.
  RecordingController::ScreenFactory Factory() {
    return [this](const std::string& name) -> std::unique_ptr<GuiScreen> {
      if (broken.count(name)) throw std::runtime_error("bad layout " + name);
      auto s = std::make_unique<FakeScreen>();
      s->Add("frame", "frame", "drag");
      s->Add("win_close_button", "button", "exit");
      if (name == "splash") {
        s->Add("install_logo", "image");
        s->Add("install_header", "label");
        s->Add("game_required_space_description", "label");
        s->Add("uninstall_instructions_header", "label");
        s->Add("uninstall_instructions_border", "image");
        s->Add("uninstall_instructions_description", "label");
        s->Add("crvn_install_location", "status");
        s->Add("crvn_install_space", "status");
        // Hidden from the start, so that finding it visible later proves that the controller
        // showed the notice.
        s->Add("install_form_error", "label").visible = false;
        s->Add("install_button", "button", "install");
        s->Add("crvn_shortcut_checkbox", "checkbox");
        s->Add("choose", "link", "choose_install_folder");
      } else if (name == "install") {
        s->Add("install_progress", "progress");
        s->Add("install_progress_text", "label");
        s->Add("install_zone_text", "label");
      } else if (name == "error") {
        s->Add("error_link", "link", "click_error_link").url = "http://help/err";
        s->Add("error_text", "label");
      } else if (name == "language") {
        s->Add("enUS", "radio");
        s->Add("deDE", "radio");
        s->Add("confirm", "button", "selected_language");
      }
      // The raw pointer is noted before ownership passes to the caller with the return.
      made[name] = s.get();
      return s;
    };
  }
};

// A test calls Make before anything that uses `gui`. The controller is declared last and so
// destroyed first, while the rig and the screen factory's owner it was built over still exist.
struct GuiControllerTick : ::testing::Test {
  Rig rig;
  Screens screens;
  std::unique_ptr<RecordingController> gui;

  // The mode is set before construction because the controller's delay already depends on it right
  // afterwards: a launcher's invisibleDelayMs is read as 1500 before any tick.
  void Make(bool setup = true) {
    rig.driver->setup = setup;
    gui = std::make_unique<RecordingController>(rig, screens.Factory());
  }
  // Moves the clock first and then runs one Process, so the tick sees the new time. With 0 a tick
  // can carry out a pending change without any time passing.
  void Tick(uint32_t advanceMs = 0) {
    rig.nowMs += advanceMs;
    gui->Process();
  }
};

}  // namespace

// --- The tick table ---

TEST_F(GuiControllerTick, SetupModeShowsTheBootstrapScreenOnTheFirstTick) {
  // No time passes in this test: setup mode leaves the hidden state on its first tick, unlike the
  // launcher, which waits out its delay.
  Make(true);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_INVISIBLE);
  Tick();
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_EQ(gui->currentScreenName, "bootstrap");
  EXPECT_EQ(gui->Count("OnScreenLoaded bootstrap"), 1);
  EXPECT_EQ(gui->bootstrapUpdates, 1);
}

TEST_F(GuiControllerTick, LauncherStaysHiddenForItsDelay) {
  Make(false);
  // The edge is checked to the millisecond: at 1499 ms the launcher is still hidden and has no
  // screen, and one more makes 1500, where the window appears.
  EXPECT_EQ(gui->invisibleDelayMs, 1500u);
  Tick(1499);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_INVISIBLE);
  EXPECT_TRUE(gui->currentScreenName.empty());
  Tick(1);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
}

TEST_F(GuiControllerTick, LauncherThatFinishesWithinTheDelayNeverShowsAWindow) {
  // The worker ends 200 ms in, well short of 1500, and the controller goes from hidden straight to
  // shutdown. The driver already reports that it has stopped, so the following tick terminates.
  Make(false);
  Tick(100);
  gui->threadDone = true;
  rig.driver->stopped = true;
  Tick(100);
  EXPECT_EQ(gui->uiState, UISTATE_SHUTDOWN);
  Tick(330);
  EXPECT_EQ(gui->Count("Terminate"), 1);
  EXPECT_EQ(gui->Count("OnScreenLoaded bootstrap"), 0);
}

TEST_F(GuiControllerTick, PendingElevatedRestartKeepsTheWindowHiddenButAnErrorStillShows) {
  Make(false);
  gui->elevatedRestartPending = true;
  // 5000 ms is far past the 1500 ms delay, so the pending restart alone keeps the window away. An
  // error has to get through all the same, or the user would never learn why nothing started.
  Tick(5000);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_INVISIBLE);
  gui->PostError("BTS0005", "message", false);
  Tick(330);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_ERROR);
  EXPECT_EQ(gui->currentScreenName, "error");
}

TEST_F(GuiControllerTick, QuitOnTheBootstrapScreenWaitsOneSecondShowingCloseWaiting) {
  Make(true);
  rig.services->strings["Close_Waiting"] = "Closing";
  Tick();
  gui->RequestQuit();
  // The waits add up from the quit request: 330 + 669 = 999 ms still shows the bootstrap screen,
  // and one more makes the full second. The second does not begin at the first tick that notices
  // the quit, or shutdown would come 330 ms later.
  Tick(330);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_EQ(gui->GetStatusText(), "Closing");
  Tick(669);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
  Tick(1);
  EXPECT_EQ(gui->uiState, UISTATE_SHUTDOWN);
}

TEST_F(GuiControllerTick, ShutdownAsksTheDriverUntilItsThreadHasStopped) {
  Make(true);
  Tick();
  // A requested state is not entered on the spot; the next tick picks it up. Entering shutdown is
  // therefore one tick, and asking the driver to stop happens on the ones after it.
  gui->requestedUiState = UISTATE_SHUTDOWN;
  Tick();  // enters 7
  Tick();
  Tick();
  EXPECT_EQ(gui->Count("Terminate"), 0);
  EXPECT_GE(rig.driver->exitRequests, 2);
  // Terminate has to wait for this answer, because ending the program earlier would cut off a
  // worker that is still running.
  rig.driver->stopped = true;
  Tick();
  EXPECT_EQ(gui->Count("Terminate"), 1);
  EXPECT_EQ(rig.services->reports.back(), "stop");
}

TEST_F(GuiControllerTick, InvisibleStateIgnoresQuitUntilTheThreadIsDone) {
  Make(false);
  // While hidden, a quit alone moves nothing: the state holds until the worker has finished, and
  // then leads to shutdown without a screen.
  gui->RequestQuit();
  Tick(10);
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_INVISIBLE);
  gui->threadDone = true;
  Tick(10);
  EXPECT_EQ(gui->uiState, UISTATE_SHUTDOWN);
}

// Where several flags are set, quit wins over error and error over done. A finished worker alone
// ends the bootstrap and progress screens but not the language screen, and the error screen stays
// until a quit. Quit on the bootstrap screen is absent here because it waits a second first and
// has its own test.
TEST(GuiControllerTable, StatesByFlags) {
  // From each state: which flags lead where on the next tick.
  struct Row {
    int32_t from;
    bool quit, error, done;
    int32_t expected;
  } rows[] = {
      {UISTATE_RUNNING_LANGUAGE, true, true, false, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_LANGUAGE, false, true, false, UISTATE_RUNNING_ERROR},
      {UISTATE_RUNNING_LANGUAGE, false, false, true, UISTATE_RUNNING_LANGUAGE},
      {UISTATE_RUNNING_INTERSTITIAL, true, false, false, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_INSTALL_INIT, false, true, false, UISTATE_RUNNING_ERROR},
      {UISTATE_RUNNING_INSTALL_PROGRESS, true, true, true, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_INSTALL_PROGRESS, false, true, true, UISTATE_RUNNING_ERROR},
      {UISTATE_RUNNING_INSTALL_PROGRESS, false, false, true, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_ERROR, false, true, true, UISTATE_RUNNING_ERROR},
      {UISTATE_RUNNING_ERROR, true, true, false, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_BOOTSTRAP, false, false, true, UISTATE_SHUTDOWN},
      {UISTATE_RUNNING_BOOTSTRAP, false, true, true, UISTATE_RUNNING_ERROR},
  };
  for (const auto& row : rows) {
    Rig rig;
    Screens screens;
    RecordingController gui(rig, screens.Factory());
    // The first tick enters the starting state with all flags clear, and the assertion makes sure
    // it got there. Raising the flags only afterwards leaves the second tick as the one under
    // test.
    gui.requestedUiState = row.from;
    gui.Process();
    ASSERT_EQ(gui.uiState, row.from);
    if (row.quit) gui.quitRequested = true;
    if (row.error) gui.PostError("BTS0001", "m", false);
    gui.threadDone = row.done;
    gui.Process();
    EXPECT_EQ(gui.uiState, row.expected) << "from " << row.from << " quit " << row.quit << " error " << row.error
                                         << " done " << row.done;
  }
}

// --- Progress and status ---

TEST(GuiControllerProgress, ZonesMapOntoTheBar) {
  // A zone covers a stretch of the bar and the fraction moves within it. ZONE_INSTALLCLIENT_WEB
  // runs from 0 to 0.9: a fraction of 2.0 is cut to 1 and gives 0.9, and -1.0 is raised to 0 and
  // gives 0.
  struct Row {
    int32_t zone;
    float fraction, expected;
  } rows[] = {
      {ZONE_INSTALLAGENT, 0.5f, 0.35f},
      {ZONE_INSTALLCLIENT_DISC_START, 0.0f, 1.0f},
      {ZONE_DONE, 0.3f, 1.0f},
      {ZONE_VERSIONCHECK, 1.0f, 0.05f},
      {ZONE_UPDATECLIENT_WEB, 0.5f, 0.95f},
      {ZONE_INSTALLCLIENT_WEB, 2.0f, 0.9f},                                     // fraction clamped
      {ZONE_INSTALLCLIENT_WEB, -1.0f, 0.0f},                                    // fraction clamped
      {ZONE_INSTALLCLIENT_WEB, std::numeric_limits<float>::quiet_NaN(), 0.0f},  // NaN as 0
      {99, 0.5f, 1.0f},                                                         // zone clamped to ZONE_DONE
      {-7, 0.5f, 0.0f},                                                         // zone clamped to ZONE_NONE
  };
  for (const auto& row : rows)
    EXPECT_NEAR(ComputeProgress(row.zone, row.fraction), row.expected, 1e-6) << "zone " << row.zone;
}

TEST_F(GuiControllerTick, SetProgressZoneStoresTheClampedZoneAndFraction) {
  Make();
  gui->SetProgressZone(ZONE_INSTALLAGENT, 0.5f);
  EXPECT_EQ(gui->GetProgressZone(), ZONE_INSTALLAGENT);
  EXPECT_NEAR(gui->progress.load(), 0.35f, 1e-6);
  // Both arguments are out of range: 40 is stored as ZONE_DONE, whose position is 1.0 whatever the
  // fraction. A NaN that got into the stored progress would spread into every sum made with it,
  // hence the separate check.
  gui->SetProgressZone(40, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(gui->GetProgressZone(), ZONE_DONE);
  EXPECT_FALSE(std::isnan(gui->progress.load()));
  EXPECT_FLOAT_EQ(gui->progress.load(), 1.0f);
}

TEST_F(GuiControllerTick, StatusTextFollowsZoneAndFlags) {
  Make();
  // A key without a string shows up as the key in braces, which is why some rows expect
  // "{Updating_Client}": that text was deliberately not supplied and the row checks which key was
  // asked for.
  auto& s = rig.services->strings;
  s["Checking_Version"] = "checking";
  s["Updating_Agent"] = "agent";
  s["Launching_Client"] = "launching";
  s["Updating_Wait"] = "waiting";
  s["Close_Waiting"] = "closing";
  EXPECT_EQ(gui->GetStatusText(), "{Initializing}");
  // In ZONE_DONE three texts compete: closing beats waiting, and waiting beats launching. The rows
  // share one controller, so the one row with a quit stands last and no earlier row is evaluated
  // while the program is closing.
  struct Row {
    int32_t zone;
    bool wait, quit;
    std::string expected;
  } rows[] = {
      {ZONE_VERSIONCHECK, false, false, "checking"},
      {ZONE_INSTALLAGENT, false, false, "agent"},
      {ZONE_UPDATEAGENT, false, false, "agent"},
      {ZONE_UPDATECLIENT, false, false, "{Updating_Client}"},
      {ZONE_INSTALLCLIENT_WEB, false, false, "{Installing_Client}"},
      {ZONE_INSTALLCLIENT_WEB_START, false, false, ""},
      {ZONE_NONE, false, false, ""},
      {ZONE_DONE, false, false, "launching"},
      {ZONE_DONE, true, false, "waiting"},
      {ZONE_DONE, true, true, "closing"},
  };
  for (const auto& row : rows) {
    gui->SetProgressZone(row.zone, 0.0f);
    gui->SetUpdatingWait(row.wait);
    // Written directly instead of through RequestQuit, so that a row can clear the flag as well as
    // set it.
    gui->quitRequested = row.quit;
    gui->Process();
    EXPECT_EQ(gui->GetStatusText(), row.expected) << "zone " << row.zone;
  }
}

TEST_F(GuiControllerTick, InstallScreenShowsPercentAndZoneAndLaunching) {
  Make();
  rig.services->strings["Installing_App"] = "Installing %d%%";
  rig.services->strings["Installing_Client"] = "Installing client";
  rig.services->strings["Launching_Client"] = "Starting";
  Tick();
  gui->PostTask([this] { gui->requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS; });
  Tick();  // the task runs
  Tick();  // the state is entered
  ASSERT_EQ(gui->currentScreenName, "install");
  // The test has set no zone up to here, so the version check is the controller's own starting
  // point for this screen.
  EXPECT_EQ(gui->GetProgressZone(), ZONE_VERSIONCHECK);
  // Half of a zone that ends at 0.9 is 0.45, which the format "Installing %d%%" turns into
  // "Installing 45%"; the doubled percent sign prints as one.
  gui->SetProgressZone(ZONE_INSTALLCLIENT_WEB, 0.5f);
  Tick();
  FakeScreen* s = screens.made["install"];
  EXPECT_NEAR(s->GetProgress("install_progress"), 0.45, 1e-6);
  EXPECT_EQ(s->GetText("install_progress_text"), "Installing 45%");
  EXPECT_EQ(s->GetText("install_zone_text"), "Installing client");
  // At the end the bar is hidden and the zone line emptied, and the launching text takes the place
  // of the percentage.
  gui->SetProgressZone(ZONE_DONE, 0.0f);
  Tick();
  EXPECT_EQ(s->GetText("install_zone_text"), "");
  EXPECT_FALSE(s->IsVisible("install_progress"));
  EXPECT_EQ(s->GetText("install_progress_text"), "Starting");
}

// --- Tasks ---

TEST_F(GuiControllerTick, TaskPostedFromATaskRunsOnTheNextTick) {
  Make();
  std::vector<std::string> ran;
  // "third" is already queued when "first" runs and posts "second", so the first tick runs first
  // and third. Leaving tasks posted meanwhile for the next tick keeps a task that reposts itself
  // from holding one tick forever.
  gui->PostTask([&] {
    ran.push_back("first");
    gui->PostTask([&] { ran.push_back("second"); });
  });
  gui->PostTask(std::function<void()>());  // empty tasks are skipped
  gui->PostTask([&] { ran.push_back("third"); });
  Tick();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  Tick();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third", "second"}));
}

// The window shell ticks only when asked: every report of a worker wakes the
// tick, and after a tick only a timed transition names a next moment.
TEST_F(GuiControllerTick, WorkerReportsWakeTheTickAndOnlyTimedTransitionsScheduleOne) {
  Make(false);
  int wakes = 0;
  gui->SetTickWaker([&] { ++wakes; });
  // 100 of the 1500 ms have gone, so the next moment of interest is 1400 ms away.
  Tick(100);
  EXPECT_EQ(gui->NextTickDelayMs(), 1400);  // the launcher's window appears after its delay
  gui->SetProgressZone(ZONE_INSTALLAGENT, 0.5f);
  // An empty code wakes the tick like any other report but raises no error: the later tick reaches
  // the bootstrap screen and not the error screen.
  gui->PostError("", "", false);
  gui->SetUpdatingWait(true);
  gui->PostTask([] {});
  // Four reports came in, one each for progress, error, waiting and task, and each woke the tick
  // once.
  EXPECT_EQ(wakes, 4);
  EXPECT_EQ(gui->NextTickDelayMs(), 0);  // the posted task waits for the next tick
  Tick(1400);
  ASSERT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_EQ(gui->NextTickDelayMs(), -1);  // a screen that waits: no tick until woken
  gui->RequestQuit();
  EXPECT_EQ(rig.driver->quitNotices, 1);    // the waiting worker sees the quit at once
  EXPECT_EQ(gui->NextTickDelayMs(), 1000);  // the wait before closing
  // 400 of the 1000 ms before closing have passed, which leaves 600.
  Tick(400);
  EXPECT_EQ(gui->NextTickDelayMs(), 600);
}

// Once the worker has ended without an error nothing is left to show: the
// tick that moves to shutdown and the one that terminates are asked for at
// once, without the tick's pace; an error screen keeps the pace, and a
// driver that still says it runs is asked again only after a pause.
TEST_F(GuiControllerTick, AfterTheWorkerEndsTheClosingTicksAreDueAtOnce) {
  // The delays read as follows: 0 asks for another tick at once, -1 for none until something wakes
  // the controller, and a positive number for one after that many milliseconds.
  struct Case {
    const char* name;
    const char* error;      // posted before the thread ends; "" for none
    bool driverStops;       // RequestExit answers that the thread has stopped
    bool over;              // RunIsOver
    int32_t afterEntering;  // NextTickDelayMs after the tick that sees threadDone
    int32_t afterAsking;    // ... after the next tick, in the shutdown state
    int terminated;
  };
  const Case cases[] = {
      {"clean end", "", true, true, 0, -1, 1},
      {"driver still running", "", false, true, 0, 330, 0},
      {"error posted", "BTS0005", true, false, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig clears flags such as `stopped` left by the previous case. It has to come before
    // Make, which builds the controller over it.
    rig = Rig();
    Make(true);
    Tick();
    ASSERT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_FALSE(gui->RunIsOver());
    if (*c.error) gui->PostError(c.error, "message", false);
    rig.driver->stopped = c.driverStops;
    gui->threadDone = true;
    // RunIsOver goes by the worker's end and the lack of an error. It is already true in the
    // second case, where the driver still refuses to stop.
    EXPECT_EQ(gui->RunIsOver(), c.over);
    Tick();
    EXPECT_EQ(gui->uiState, *c.error ? UISTATE_RUNNING_ERROR : UISTATE_SHUTDOWN);
    EXPECT_EQ(gui->NextTickDelayMs(), c.afterEntering);
    // This tick asks the driver to stop. A yes terminates and leaves nothing to schedule; a no
    // gives 330, so the driver is asked again after a pause and not in a busy loop.
    Tick();
    EXPECT_EQ(gui->NextTickDelayMs(), c.afterAsking);
    EXPECT_EQ(gui->Count("Terminate"), c.terminated);
  }
}

TEST_F(GuiControllerTick, ExceptionInATickIsCaughtAndTheProgramShutsDownInOrder) {
  Make();
  // An exception leaving Process would reach the window shell, so it is turned into a quit and the
  // shutdown state within the same tick. Shutdown then follows its usual order, and Terminate
  // still waits for the driver.
  gui->PostTask([] { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(Tick());
  EXPECT_TRUE(gui->quitRequested.load());
  EXPECT_EQ(gui->uiState, UISTATE_SHUTDOWN);
  Tick();
  EXPECT_EQ(gui->Count("Terminate"), 0);  // the worker still runs
  rig.driver->stopped = true;
  Tick();
  EXPECT_EQ(gui->Count("Terminate"), 1);
}

TEST_F(GuiControllerTick, AScreenThatCannotLoadEndsInOrderAndIsRetriedLater) {
  screens.broken.insert("bootstrap");
  Make();
  EXPECT_NO_THROW(Tick());
  EXPECT_EQ(gui->uiState, UISTATE_SHUTDOWN);
  // The failed attempt is counted as a load but leaves nothing in the cache. Had an empty entry
  // been kept, the later GetScreen would return null instead of calling the factory a second time.
  EXPECT_EQ(gui->loads["bootstrap"], 1);
  EXPECT_EQ(gui->screens.count("bootstrap"), 0u);
  screens.broken.clear();
  EXPECT_NE(gui->GetScreen("bootstrap"), nullptr);
  EXPECT_EQ(gui->loads["bootstrap"], 2);
}

// --- Text resolution ---

TEST_F(GuiControllerTick, ResolveTextTable) {
  // A text in braces is looked up, and a result in braces is looked up again: "{First}" gives
  // "{Second}" from the resource map, which gives "second text" from the strings. A key found
  // nowhere keeps its braces, so a missing text stays visible, and an unclosed or empty brace
  // passes unchanged.
  Make();
  auto& s = *rig.services;
  s.strings["Second"] = "second text";
  s.strings["Title"] = "title text";
  s.resourceMap["First"] = "{Second}";
  s.resourceMap["Literal"] = "plain words";
  s.resourceMap["LoopA"] = "{LoopB}";
  s.resourceMap["LoopB"] = "{LoopA}";
  struct Row {
    std::string in, out;
  } rows[] = {
      {"{First}", "second text"},
      {"{Literal}", "plain words"},
      {"{Title}", "title text"},
      {"{}", "{}"},
      {"{open", "{open"},
      {"plain", "plain"},
      {"", ""},
      {"{Missing}", "{Missing}"},
  };
  for (const auto& row : rows) EXPECT_EQ(gui->ResolveText(row.in), row.out) << row.in;
  // A chain that leads back to itself ends at the depth limit with the last text.
  std::string looped = gui->ResolveText("{LoopA}");
  // Which of the two comes out depends on whether the depth limit is odd or even, so either is
  // accepted. What counts is that the call returns.
  EXPECT_TRUE(looped == "{LoopA}" || looped == "{LoopB}") << looped;
}

// --- Actions ---

namespace {

struct ActionRow {
  const char* text;
  uint32_t hash;
};
// Pairs the action texts used in layouts with the controller's hash constants. One test checks the
// pairs themselves, another uses them to build elements. A new action needs its row here before it
// can have one in the binding test.
const ActionRow kActionTexts[] = {
    {"install", kActionInstall},
    {"minimize", kActionMiniaturize},
    {"exit", kActionClose},
    {"drag", kActionDrag},
    {"change_language", kActionSelectLanguage},
    {"choose_install_folder", kActionChooseFolder},
    {"link_learn_more", kActionAppSetupLink},
    {"click_error_link", kActionErrorLink},
    {"continue_install", kActionContinue},
    {"selected_language", kActionConfirmLanguage},
};

// A hash cannot be turned back into its text, so the table is searched; a hash without a row gives
// an empty string, which the caller rejects.
std::string TextForHash(uint32_t wanted) {
  for (const auto& row : kActionTexts)
    if (row.hash == wanted) return row.text;
  return {};
}

}  // namespace

// Layouts and controller meet through these hashes alone. If a text or a constant changed on one
// side, the element would simply stay unbound, with no error at run time.
TEST(GuiControllerActions, TheLayoutTextsHashToTheTable) {
  for (const auto& row : kActionTexts)
    EXPECT_EQ(Kobrinth::Hash::FNV1a32(row.text, std::strlen(row.text)), row.hash) << row.text;
}

TEST(GuiControllerActions, EveryTableHashBindsItsHandler) {
  EXPECT_EQ(Kobrinth::Hash::FNV1a32("install", 7), kActionInstall);
  using Effect = std::function<void(Rig&, RecordingController&)>;
  const Effect none = [](Rig&, RecordingController&) {};
  // Calls are compared as recorded text, with arguments separated by blanks. "ChooseFolder  " ends
  // in two blanks because no form has arrived yet, so both the location and the folder name are
  // empty.
  struct Row {
    uint32_t hash;
    std::string kind;
    std::string expectedCall;  // the platform call it makes, or "" for none
    Effect effect;             // what else it must have done
  } rows[] = {
      {kActionInstall, "button", "", [](Rig& rig, RecordingController&) { EXPECT_EQ(rig.driver->finished, 1); }},
      {kActionMiniaturize, "button", "ToggleMiniaturize", none},
      {kActionClose, "button", "CloseWindow", none},
      {kActionDrag, "frame", "DragWindow", none},
      {kActionSelectLanguage, "selector", "",
       [](Rig& rig, RecordingController&) { EXPECT_EQ(rig.services->locale, "deDE"); }},
      {kActionChooseFolder, "link", "ChooseFolder  ", none},
      {kActionAppSetupLink, "link", "",
       [](Rig& rig, RecordingController&) {
         EXPECT_EQ(rig.services->urls, (std::vector<std::string>{"https://redirect.test/App/enUS/setup/app"}));
       }},
      {kActionErrorLink, "link", "",
       [](Rig& rig, RecordingController&) {
         ASSERT_FALSE(rig.services->reports.empty());
         // The place of the error code is empty because no error was posted; the click is reported
         // even so.
         EXPECT_EQ(rig.services->reports.back(), "error 1  []");
       }},
      {kActionContinue, "button", "", [](Rig&, RecordingController& gui) { EXPECT_TRUE(gui.interstitialDone); }},
      {kActionConfirmLanguage, "button", "",
       [](Rig& rig, RecordingController& gui) {
         EXPECT_EQ(rig.driver->localeSelected, 1);
         EXPECT_EQ(gui.uiState, UISTATE_RUNNING_BOOTSTRAP);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.hash));
    std::string text = row.hash == kActionInstall ? "install" : TextForHash(row.hash);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(Kobrinth::Hash::FNV1a32(text.data(), text.size()), row.hash);
    Rig rig;
    std::vector<FakeScreen*> made;
    // The factory ignores the name and gives any screen the same elements: one of the right kind,
    // a label with the same action, and a button with an unknown one. The last two must come out
    // unbound.
    RecordingController gui(rig, [&](const std::string&) {
      auto s = std::make_unique<FakeScreen>();
      s->Add("target", row.kind, text);
      s->Add("wrong_kind", "label", text);
      s->Add("unknown", "button", "no-such-action");
      s->Add("error_link", "link");
      made.push_back(s.get());
      return s;
    });
    FakeScreen* screen = static_cast<FakeScreen*>(gui.GetScreen("x"));
    FakeElement& target = screen->elements["target"];
    EXPECT_FALSE(screen->elements["wrong_kind"].run || screen->elements["wrong_kind"].drag ||
                 screen->elements["wrong_kind"].change);
    EXPECT_FALSE(screen->elements["unknown"].run);
    // Noting the count first leaves out calls made while the screen was loading, so the entry at
    // this index is the first one the handler itself made.
    size_t callsBefore = gui.calls.size();
    // Each kind of element is worked its own way.
    if (row.kind == "frame") {
      ASSERT_TRUE(target.drag);
      target.drag(3, 4);
    } else if (row.kind == "selector") {
      ASSERT_TRUE(target.change);
      target.change("deDE", true);
    } else {
      ASSERT_TRUE(target.run);
      target.run();
    }
    if (!row.expectedCall.empty()) {
      ASSERT_GT(gui.calls.size(), callsBefore);
      EXPECT_EQ(gui.calls[callsBefore], row.expectedCall);
    }
    row.effect(rig, gui);
  }
}

// --- Screens ---

TEST_F(GuiControllerTick, ShowScreenHidesWindowButtonsAndLocalizes) {
  Make();
  gui->ShowScreen("error");
  FakeScreen* s = screens.made["error"];
  EXPECT_FALSE(s->IsVisible("win_close_button"));
  EXPECT_EQ(s->localizations, 1);
  EXPECT_EQ(gui->currentScreen, s);
  // Showing the same screen again reuses the loaded one: the load count stays at 1.
  gui->ShowScreen("error");
  EXPECT_EQ(gui->loads["error"], 1);  // cached
}

TEST_F(GuiControllerTick, SplashScreenByPyrrantToolModeAndKoreanLocale) {
  // Pyrrant swaps the logo for the header and drops the space description, which is also missing
  // outside setup mode. The uninstall block appears for "KOKR"; "koKRx" and "ko" do not count, so
  // the whole locale has to match and not just its beginning.
  struct Row {
    bool pyrrant, setup;
    std::string locale;
    bool logo, header, description, korean;
  } rows[] = {
      {false, true, "enUS", true, false, true, false},   {true, true, "enUS", false, true, false, false},
      {false, false, "enUS", true, false, false, false}, {false, true, "KOKR", true, false, true, true},
      {false, true, "koKRx", true, false, true, false},  {false, true, "ko", true, false, true, false},
  };
  for (const auto& row : rows) {
    Rig rig;
    Screens screens;
    rig.driver->setup = row.setup;
    rig.services->pyrrant = row.pyrrant;
    rig.services->locale = row.locale;
    rig.services->strings["Uninstall_Description_OSX"] = "uninstall first";
    RecordingController gui(rig, screens.Factory());
    gui.ShowScreen("splash");
    FakeScreen* s = screens.made["splash"];
    EXPECT_EQ(s->IsVisible("install_logo"), row.logo) << row.locale;
    EXPECT_EQ(s->IsVisible("install_header"), row.header);
    EXPECT_EQ(s->IsVisible("game_required_space_description"), row.description);
    EXPECT_EQ(s->IsVisible("uninstall_instructions_header"), row.korean) << row.locale;
    EXPECT_EQ(s->IsVisible("uninstall_instructions_border"), row.korean);
    EXPECT_EQ(s->IsVisible("uninstall_instructions_description"), row.korean);
    EXPECT_EQ(s->GetText("uninstall_instructions_description"), row.korean ? "uninstall first" : "");
  }
}

TEST_F(GuiControllerTick, NativeErrorShowsAlertAndClosesTheWindow) {
  Make();
  // The third argument asks for a system alert. One tick then does it all: it enters the error
  // state, shows the message box, closes the window and requests the quit, since there is no error
  // screen left for the user to dismiss.
  gui->PostError("BTS0016", "native", true);
  Tick();
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_ERROR);
  EXPECT_EQ(gui->Count("ShowMessageBox"), 1);
  EXPECT_EQ(gui->Count("CloseWindow"), 1);
  EXPECT_TRUE(gui->quitRequested.load());
  // The number is 0 when an error is shown and 1 when its link is clicked, as the error link test
  // below expects.
  EXPECT_EQ(rig.services->reports.back(), "error 0 BTS0016 []");
}

TEST_F(GuiControllerTick, ErrorLinkOpensTheUrlOnlyWithAnError) {
  Make();
  // Loads the screen without showing it, because the address to open is read from its link
  // element. Without a posted error the click is reported but no address is opened.
  gui->GetScreen("error");
  gui->OpenErrorLink();
  EXPECT_TRUE(rig.services->urls.empty());
  EXPECT_EQ(rig.services->reports.back(), "error 1  []");
  gui->PostError("BTS0002", "m", false);
  gui->OpenErrorLink();
  EXPECT_EQ(rig.services->urls, (std::vector<std::string>{"http://help/err"}));
  EXPECT_EQ(rig.services->reports.back(), "error 1 BTS0002 []");
}

TEST_F(GuiControllerTick, ReportsByEnteredState) {
  Make();
  rig.services->gameMap = true;
  // The states are entered directly, without ticks, so the reports can come from nothing but
  // entering them. The list is compared in order, and its second install-crvn shows that a
  // repeated step is reported again.
  gui->SetUIState(UISTATE_RUNNING_INTERSTITIAL);
  gui->SetUIState(UISTATE_RUNNING_INSTALL_INIT);
  gui->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
  gui->SetUIState(UISTATE_RUNNING_LANGUAGE);
  EXPECT_EQ(
      rig.services->reports,
      (std::vector<std::string>{"step install-conversion-interstitial install/conversion/interstitial -1 -1",
                                "step install-crvn install/crvn -1 -1", "step install-landing install/landing 11 22",
                                "step install-crvn install/crvn -1 -1"}));
}

// --- Language ---

TEST_F(GuiControllerTick, LanguageScreenSelectsTheCurrentLocaleAndPreviewsEachChoice) {
  Make();
  rig.services->locale = "deDE";
  gui->requestedUiState = UISTATE_RUNNING_LANGUAGE;
  Tick();
  FakeScreen* s = screens.made["language"];
  EXPECT_TRUE(s->IsSelected("deDE"));
  // Entering the screen sets the locale exactly once, to the value it already had. This is the
  // preselection of the matching radio going through the same handler as a click.
  EXPECT_EQ(rig.services->localeHistory, (std::vector<std::string>{"deDE"}));
  int localized = s->localizations;
  s->Select("enUS");
  EXPECT_EQ(rig.services->locale, "enUS");
  // One refresh came from the preselection on entry and one from choosing enUS; the title updates
  // add up the same way.
  EXPECT_EQ(gui->faceRefreshes, 2);
  EXPECT_EQ(gui->Count("UpdateWindowTitle"), 2);
  EXPECT_EQ(s->localizations, localized + 1);
  s->panelHandler("deDE", false);  // a deselection changes nothing
  EXPECT_EQ(rig.services->locale, "enUS");
}

TEST_F(GuiControllerTick, ConfirmingTheLanguageWritesThePreferenceAndResumesTheDriver) {
  Make();
  gui->requestedUiState = UISTATE_RUNNING_LANGUAGE;
  Tick();
  screens.made["language"]->Select("deDE");
  screens.made["language"]->elements["confirm"].run();
  EXPECT_EQ(gui->uiState, UISTATE_RUNNING_BOOTSTRAP);
  // A single entry shows that preselecting and previewing wrote nothing: the preference is stored
  // on confirmation, so leaving the screen earlier keeps the old one.
  EXPECT_EQ(rig.services->preferences, (std::vector<std::string>{"Launcher/Locale=deDE"}));
  EXPECT_EQ(rig.driver->localeSelected, 1);
}

// --- Install form ---

namespace {

// Builds a form as the driver would send it, with the folder name used for both the path and the
// product folder so that the two agree. A code of 0 stands for a valid form.
InstallFormInfo Form(int32_t code, const std::string& folder = "Corvane") {
  InstallFormInfo info;
  info.installPath = "/Applications/" + folder;
  info.installLocation = "/Applications";
  info.productFolderName = folder;
  info.requiredSpace = 1234;
  info.validationCode = code;
  return info;
}

}  // namespace

TEST_F(GuiControllerTick, InstallFormValidationTable) {
  // The button is enabled for code 0 alone. Folder problems mark the location line and lack of
  // space marks the space line. 808 is also a folder problem but has a notice of its own, while
  // 807 disables the button without saying anything.
  struct Row {
    int32_t code;
    InstallFormKind kind;
    std::string notice;
    bool noticeVisible, spaceAlt, locationAlt;
    int32_t button;
  } rows[] = {
      {0, FORM_VALID, "", false, false, false, kButtonUp},
      {800, FORM_BAD_FOLDER, "bad folder", true, false, true, kButtonDisabled},
      {801, FORM_TOO_LITTLE_SPACE, "no space", true, true, false, kButtonDisabled},
      {804, FORM_BAD_FOLDER, "bad folder", true, false, true, kButtonDisabled},
      {805, FORM_BAD_FOLDER, "bad folder", true, false, true, kButtonDisabled},
      {806, FORM_BAD_FOLDER, "bad folder", true, false, true, kButtonDisabled},
      {807, FORM_OTHER, "", false, false, false, kButtonDisabled},
      {808, FORM_BAD_FOLDER, "bad name", true, false, true, kButtonDisabled},
  };
  for (const auto& row : rows) {
    Rig rig;
    Screens screens;
    rig.services->strings["Notice_InvalidInstallFolder"] = "bad folder";
    rig.services->strings["Notice_InsufficientSpace"] = "no space";
    rig.services->strings["Notice_InvalidFolderName"] = "bad name";
    rig.services->strings["Install_Space_Requirements"] = "need %s, have %s";
    RecordingController gui(rig, screens.Factory());
    EXPECT_EQ(ClassifyValidationCode(row.code), row.kind);
    // No tick runs here: the form fills the splash screen at once, loading it if need be, while
    // the change of state is merely requested.
    gui.OnInstallForm(Form(row.code));
    FakeScreen* s = screens.made["splash"];
    EXPECT_EQ(s->GetText("install_form_error"), row.notice) << row.code;
    EXPECT_EQ(s->IsVisible("install_form_error"), row.noticeVisible) << row.code;
    EXPECT_EQ(s->IsAlternate("crvn_install_space"), row.spaceAlt) << row.code;
    EXPECT_EQ(s->IsAlternate("crvn_install_location"), row.locationAlt) << row.code;
    EXPECT_EQ(s->GetButtonState("install_button"), row.button) << row.code;
    EXPECT_EQ(s->GetText("crvn_install_location"), "/Applications");
    EXPECT_EQ(s->GetText("crvn_install_space"), "need 1234B, have 5000B");
    // Free space is asked for at the full install path, although the location line shows its
    // parent "/Applications".
    EXPECT_EQ(rig.services->spaceQueries.back(), "/Applications/Corvane");
    EXPECT_EQ(gui.installFolderName, "Corvane");
    EXPECT_EQ(gui.requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);
  }
}

TEST_F(GuiControllerTick, AValidFormAfterAnInvalidOneReenablesButKeepsHover) {
  Make();
  rig.services->strings["Notice_InsufficientSpace"] = "no space";
  gui->OnInstallForm(Form(801));
  FakeScreen* s = screens.made["splash"];
  EXPECT_EQ(s->GetButtonState("install_button"), kButtonDisabled);
  gui->OnInstallForm(Form(0));
  EXPECT_FALSE(s->IsVisible("install_form_error"));
  EXPECT_FALSE(s->IsAlternate("crvn_install_space"));
  EXPECT_EQ(s->GetButtonState("install_button"), kButtonUp);
  // A button under the pointer is in the hover state. A further valid form may enable a disabled
  // button but must not reset this one to kButtonUp, or the highlight would vanish while the
  // pointer rests on it.
  s->SetButtonState("install_button", kButtonHover);
  gui->OnInstallForm(Form(0));
  EXPECT_EQ(s->GetButtonState("install_button"), kButtonHover);
}

TEST_F(GuiControllerTick, TheInterstitialKeepsOnlyTheLastForm) {
  rig.services->interstitial = true;
  Make();
  Tick();
  // Both forms arrive within one tick, before the interstitial is even on screen. They are held
  // back, and the splash screen is not loaded until the user continues.
  gui->PostTask([this] { gui->OnInstallForm(Form(0, "First")); });
  gui->PostTask([this] { gui->OnInstallForm(Form(0, "Second")); });
  Tick();
  EXPECT_EQ(gui->requestedUiState.load(), UISTATE_RUNNING_INTERSTITIAL);
  EXPECT_EQ(gui->loads.count("splash"), 0u);
  Tick();
  EXPECT_EQ(gui->currentScreenName, "interstitial");
  // Continuing applies the kept form immediately, so the splash screen is already filled in when
  // the next tick shows it. "First" is never used.
  gui->ContinueInterstitial();
  EXPECT_EQ(gui->installFolderName, "Second");
  EXPECT_EQ(screens.made["splash"]->GetText("crvn_install_location"), "/Applications");
  Tick();
  EXPECT_EQ(gui->currentScreenName, "splash");
  // Later forms update the splash screen directly.
  gui->OnInstallForm(Form(0, "Third"));
  EXPECT_EQ(gui->installFolderName, "Third");
}

TEST_F(GuiControllerTick, InstallActionPassesTheShortcutChoice) {
  Make();
  gui->OnInstallForm(Form(0));
  // The checkbox starts unselected, so the first action passes false and the second, after
  // selecting it, true.
  gui->OnInstallAction();
  screens.made["splash"]->Select("crvn_shortcut_checkbox");
  gui->OnInstallAction();
  EXPECT_EQ(rig.driver->shortcuts, (std::vector<bool>{false, true}));
  EXPECT_EQ(rig.driver->finished, 2);
}

TEST_F(GuiControllerTick, ChooseInstallFolderStartsAtTheShownLocation) {
  Make();
  gui->OnInstallForm(Form(0));
  // With folderChoice left empty the fake dialog answers as if cancelled, and the driver must not
  // be given a path.
  gui->ChooseInstallFolder();  // cancelled
  EXPECT_TRUE(rig.driver->installPaths.empty());
  gui->folderChoice = "/Volumes/Games";
  gui->ChooseInstallFolder();
  EXPECT_EQ(gui->calls.back(), "ChooseFolder /Applications Corvane");
  // The product folder name is added to the chosen folder: "/Volumes/Games" becomes
  // "/Volumes/Games/Corvane". The user picks the parent, as the location line shows it.
  EXPECT_EQ(rig.driver->installPaths, (std::vector<std::string>{"/Volumes/Games/Corvane"}));
}

// --- Keys ---

TEST_F(GuiControllerTick, EnterOnSplashAndErrorScreens) {
  Make();
  gui->OnEnterKey();  // no screen yet: nothing
  EXPECT_EQ(rig.driver->finished, 0);
  // Code 807 disables the install button. Enter must respect that just as a click would, or it
  // could start an install that the form has rejected.
  gui->OnInstallForm(Form(807));
  gui->ShowScreen("splash");
  gui->OnEnterKey();
  EXPECT_EQ(rig.driver->finished, 0);  // disabled button
  gui->OnInstallForm(Form(0));
  gui->OnEnterKey();
  EXPECT_EQ(rig.driver->finished, 1);
  // On the error screen Enter means close: the window is closed and a quit requested, and the
  // driver is not told to install.
  gui->ShowScreen("error");
  gui->OnEnterKey();
  EXPECT_EQ(gui->Count("CloseWindow"), 1);
  EXPECT_TRUE(gui->quitRequested.load());
}
