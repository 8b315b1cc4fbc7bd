// The window shell's rules that need no display: window maths, the menu
// localization search, the chosen-folder join, and the desktop controller's
// screen fills (window title, bootstrap dots, error screen).

#include <gtest/gtest.h>

#include "bootstrapper/tests/GuiFakes.h"
#include "ui/Layout.h"
#include "ui/Toolkit.h"
#include "ui/mac/MacApp.h"
#include "ui/mac/MainMenu.h"
#include "ui/mac/WindowMath.h"

using namespace ui::mac;

// Checks the window placement, menu and folder functions with plain values, then drives a MacApp
// on the fakes in guitest::Rig, which hold its strings, driver state and clock. Make gives the app
// one small layout for every screen. Tests post work, errors or progress and call Process, which
// runs one tick: it carries out posted tasks, changes the screen and fills in its texts. Screen
// contents are therefore read only after a tick.
TEST(UiWindowMath, FitTable) {
  struct Row {
    Frame window;
    double w, h;
    Frame expected;
  } rows[] = {
      // Taller and wider: grows centred.
      {{100, 300, 400, 300}, 600, 400, {0, 250, 600, 400}},
      // Taller near the top of a 768-high screen with a 22-point bar: the top stays under it.
      {{100, 400, 400, 300}, 400, 400, {100, 768 - 22 - 400, 400, 400}},
      // Smaller: keeps the lower-left corner.
      {{100, 300, 600, 400}, 480, 300, {100, 300, 480, 300}},
      // Same size: unchanged.
      {{5, 6, 600, 400}, 600, 400, {5, 6, 600, 400}},
  };
  // The first row grows by 200 x 100 and moves by half of each: x = 100 - 100 = 0, y = 300 - 50 =
  // 250. In the second, y = 350 would put the top at 750, above the 746 left under the bar, so y
  // becomes 346. The fractions in 768.9 and 22.5 must not show in the result.
  for (const auto& row : rows) EXPECT_EQ(FitFrameToScreen(row.window, row.w, row.h, 768.9, 22.5), row.expected);
}

TEST(UiWindowMath, DragClampsOnlyTheTop) {
  Frame visible{0, 40, 1024, 700};  // top at 740
  struct Row {
    Point mouse, pressed;
    Point expected;
  } rows[] = {
      {{500, 300}, {50, 60}, {450, 240}},
      {{500, 900}, {50, 60}, {450, 740 - 400}},  // dragged up: the top stops at the visible top
      {{-300, -500}, {50, 60}, {-350, -560}},    // sideways and down: not limited
  };
  for (const auto& row : rows) {
    // The origin is the mouse minus the point pressed inside the window: 500 - 50 = 450 and 300 -
    // 60 = 240. In the second row y would be 840 and the top 1240, so y is held at 740 - 400 =
    // 340.
    Point o = DragOrigin(row.mouse, row.pressed, 400, visible);
    EXPECT_EQ(o.x, row.expected.x);
    EXPECT_EQ(o.y, row.expected.y);
  }
  EXPECT_EQ(FlipScreenY(100, 400, 768), 268);
}

TEST(UiMainMenu, LocalizationSearchesTheMenuDepthFirst) {
  std::vector<MenuNode> menu;
  MenuNode app{"AppMenu", "", "", nullptr, {}};
  app.items.push_back({"Menu_About", "", "", nullptr, {}});
  MenuNode nested{"More", "", "", nullptr, {}};
  nested.items.push_back({"Menu_Quit", "", "", nullptr, {}});
  app.items.push_back(nested);
  menu.push_back(app);
  menu.push_back({"Menu_Hide", "", "", nullptr, {{"Inner", "", "", nullptr, {}}}});
  menu.push_back({"Keep me", "", "", nullptr, {}});
  // The resolver prefixes whatever key it gets, so a title without "L:" shows that the item was
  // left alone, as "Keep me" and "AppMenu" must be.
  LocalizeMainMenu(menu, [](const std::string& key) { return "L:" + key; });
  EXPECT_EQ(menu[0].items[0].title, "L:Menu_About");
  EXPECT_EQ(menu[0].items[1].items[0].title, "L:Menu_Quit");
  EXPECT_EQ(menu[1].title, "L:Menu_Hide");
  EXPECT_EQ(menu[1].submenuTitle, "L:Menu_Hide");
  EXPECT_EQ(menu[2].title, "Keep me");
  EXPECT_EQ(menu[0].title, "AppMenu");
  std::vector<MenuNode> empty;
  EXPECT_EQ(FindMenuItem(empty, "Menu_Quit"), nullptr);
}

TEST(UiChosenFolder, JoinsAndRefusesWhatDoesNotFit) {
  std::string out = "unchanged";
  EXPECT_TRUE(Bootstrapper::JoinChosenFolder("/Volumes/Games", "Corvane", out));
  EXPECT_EQ(out, "/Volumes/Games/Corvane");
  EXPECT_TRUE(Bootstrapper::JoinChosenFolder("/Volumes/Games/", "Corvane", out));
  EXPECT_EQ(out, "/Volumes/Games/Corvane");
  // The joined path is 1 + n + 1 + 7 bytes: 1023 fits a 1024-byte path, 1024 does not.
  EXPECT_TRUE(Bootstrapper::JoinChosenFolder("/" + std::string(1014, 'a'), "Corvane", out));
  EXPECT_EQ(out.size(), 1023u);
  out = "unchanged";
  EXPECT_FALSE(Bootstrapper::JoinChosenFolder("/" + std::string(1015, 'a'), "Corvane", out));
  EXPECT_EQ(out, "unchanged");
}

namespace {

// The rig is declared before the app, so the app is destroyed first, while the fakes it was
// created with still exist. The destructor puts back empty resources, because they are global and
// would otherwise reach later tests.
struct UiMacApp : ::testing::Test {
  guitest::Rig rig;
  std::shared_ptr<Bootstrapper::MacApp> app;

  void Make(bool setup) {
    rig.driver->setup = setup;
    rig.services->strings["WindowTitle_Setup"] = "Corvane Setup";
    rig.services->strings["WindowTitle_Launcher"] = "Corvane";
    rig.services->strings["Error_Link_Label"] = "Error code";
    rig.services->strings["Checking_Version"] = "Checking";
    ui::Resources r;
    // The name is ignored: every screen gets this one layout, so it carries the ids of both the
    // bootstrap and the error screen. "go" is given state 2, since a button without a state starts
    // disabled.
    r.loadJson = [](const std::string& name) -> std::string {
      return R"({"screen": [{"frame": {"bounds": [0,0,300,200]}},
                 {"label": {"id": "bootstrap_text", "bounds": [0,0,100,20]}},
                 {"progress": {"id": "bootstrap_progress", "bounds": [0,30,100,10]}},
                 {"link": {"id": "error_link", "bounds": [0,60,100,20]}},
                 {"label": {"id": "error_text", "bounds": [0,90,100,20]}},
                 {"button": {"id": "go", "bounds": [200,0,50,20], "state": 2}}]})";
    };
    r.resourcePath = [](const std::string&) { return std::string(); };
    ui::SetResources(r);
    app = Bootstrapper::MacApp::Create(nullptr, rig.Dependencies());
  }
  ~UiMacApp() override { ui::SetResources({}); }
};

}  // namespace

TEST_F(UiMacApp, WindowTitleByMode) {
  Make(true);
  EXPECT_EQ(app->GetWindowTitle(), "Corvane Setup");
  Make(false);
  EXPECT_EQ(app->GetWindowTitle(), "Corvane");
}

TEST_F(UiMacApp, BootstrapScreenShowsStatusWithDotsAndProgress) {
  Make(true);
  app->Process();  // setup mode: the bootstrap screen at once
  ASSERT_EQ(app->currentScreenName, "bootstrap");
  ui::Screen* s = app->CurrentUiScreen();
  rig.nowMs = 1500;  // (1500 / 500) % 4 = 3 dots
  // A finished version check fills only 0.05 of the whole bar, so a zone's progress is scaled
  // before it is shown.
  app->SetProgressZone(Bootstrapper::ZONE_VERSIONCHECK, 1.0f);
  app->Process();
  EXPECT_EQ(s->GetText("bootstrap_text"), "Checking...");
  EXPECT_FLOAT_EQ(static_cast<float>(s->GetProgress("bootstrap_progress")), 0.05f);
  rig.nowMs = 2000;
  app->Process();
  EXPECT_EQ(s->GetText("bootstrap_text"), "Checking");
}

TEST_F(UiMacApp, ErrorScreenFollowsTheCurrentErrorAlsoWithTheSameCode) {
  Make(true);
  app->PostError("BTS0005", "first message", false);
  app->Process();
  ASSERT_EQ(app->currentScreenName, "error");
  app->Process();
  ui::Screen* s = app->CurrentUiScreen();
  EXPECT_EQ(s->GetText("error_text"), "first message");
  EXPECT_EQ(s->GetText("error_link"), "Error code: BTS0005");
  EXPECT_EQ(s->GetUrl("error_link"), "http://redirect.test/App/enUS/setup/error/BTS0005");
  // The code stays the same and only the message changes, so comparing codes would not be enough
  // to refresh the screen.
  app->PostError("BTS0005", "second message", false);
  app->Process();
  EXPECT_EQ(s->GetText("error_text"), "second message");
  app->PostError("BTS0007", "third", false);
  app->Process();
  EXPECT_EQ(s->GetText("error_link"), "Error code: BTS0007");
  EXPECT_EQ(s->GetText("error_text"), "third");
}

TEST_F(UiMacApp, ExceptionInATickShutsDownAndTerminatesWithoutAWindow) {
  Make(true);
  // The exception must not leave Process; it moves the app to shutdown instead. No view exists
  // here, so CanTerminate has to come true once the driver has stopped and one more tick has run.
  app->PostTask([] { throw std::logic_error("broken task"); });
  app->Process();
  EXPECT_EQ(app->uiState, Bootstrapper::UISTATE_SHUTDOWN);
  rig.driver->stopped = true;
  EXPECT_NO_THROW(app->Process());
  EXPECT_TRUE(app->CanTerminate());
}

TEST_F(UiMacApp, ExceptionInAClickHandlerShutsDownInOrder) {
  Make(true);
  app->Process();
  ui::Screen* s = app->CurrentUiScreen();
  ASSERT_NE(s, nullptr);
  ui::Button* go = s->FindButton("go");
  go->onAction = [](ui::Button&) { throw std::runtime_error("handler failed"); };
  Bootstrapper::BootstrapperView view(app.get());
  // The point lies 5 units inside the button's corner, so the press and the release both hit it.
  // Neither call may let the handler's exception out; the app records a quit request and goes to
  // shutdown.
  float x = go->x + 5, y = go->y + 5;
  EXPECT_NO_THROW(view.MouseDown(x, y));
  EXPECT_NO_THROW(view.MouseUp(x, y));
  EXPECT_TRUE(app->quitRequested.load());
  EXPECT_EQ(app->uiState, Bootstrapper::UISTATE_SHUTDOWN);
}

// The menu as built: About, Hide and Quit under the application's item;
// no "Hide Others" or "Show All", which a Linux desktop cannot carry out.
TEST(UiMainMenu, TheApplicationMenuHoldsAboutHideAndQuit) {
  Bootstrapper::BootstrapperAppDelegate delegate;
  std::vector<MenuNode> menu = Bootstrapper::MakeMainMenu(delegate);
  ASSERT_EQ(menu.size(), 1u);
  std::vector<std::string> titles;
  for (const MenuNode& item : menu[0].items) {
    titles.push_back(item.title);
    EXPECT_TRUE(item.action) << item.title;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Menu_About", "Menu_Hide", "Menu_Quit"}));
  // FindMenuItem searches nested items too, so this rules the entries out at any depth.
  EXPECT_EQ(FindMenuItem(menu, "Menu_HideOthers"), nullptr);
  EXPECT_EQ(FindMenuItem(menu, "Menu_ShowAll"), nullptr);
  // Outside a bundle the version is the one the program was built with.
  EXPECT_EQ(Bootstrapper::RunningVersionText(), "1.12.2.2598");
}
