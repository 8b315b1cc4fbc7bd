// The real window under Xvfb: a private X server per test, the shell with a
// scripted driver (ui-shell-fixture) or the real program, input through
// xdotool, screenshots that the program captures of its own window.  Every
// wait polls with a bound; every process started here is ended here.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/Localization.h"
#include "platform/gui/Bitmap.h"
#include "platform/gui/Canvas.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;
namespace Gui = Kobrinth::Platform::Gui;

namespace {

// The waits' conditions read screenshots or start xdotool: they are asked
// every 20 ms (within kobtest::kEventDeadline).
constexpr auto kPollStep = std::chrono::milliseconds(20);

bool HaveProgram(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> ReadState(const std::string& dir) {
  std::map<std::string, std::string> state;
  std::istringstream in(ReadFile(dir + "/state.txt"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return state;
}

struct Frame {
  int x = 0, y = 0, w = 0, h = 0;
};

Frame ParseFrame(const std::string& text) {
  Frame f;
  std::sscanf(text.c_str(), "%d,%d,%d,%d", &f.x, &f.y, &f.w, &f.h);
  return f;
}

class XServer {
 public:
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + kobtest::kEventDeadline;
    while (std::chrono::steady_clock::now() < end) {
      if (poll(&p, 1, 100) > 0) {
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& output) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) for the exit; its status code, or -1.
  int WaitExit() {
    int status = 0;
    bool done = kobtest::WaitFor(
        [&] {
          pid_t r = waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        kobtest::kEventDeadline, kPollStep);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct UiShell : ::testing::Test {
  XServer x;
  std::string dir;
  std::string captures;
  std::string resources;

  void SetUp() override {
    if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    ASSERT_TRUE(x.Start());
    dir = kobtest::MakeTempDir("shell");
    captures = dir + "/captures";
    resources = dir + "/Resources";
    fs::create_directories(captures);
    fs::create_directories(resources);
    fs::create_directories(dir + "/home");
    for (const auto& entry : fs::directory_iterator(KOB_RESOURCES_DIR)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("screen.", 0) == 0 && name != "screen.interstitial.json")
        fs::copy_file(entry.path(), resources + "/" + name);
    }
    for (const auto& entry : fs::directory_iterator(std::string(KOB_RESOURCES_DIR) + "/images"))
      if (entry.path().extension() == ".png")
        fs::copy_file(entry.path(), resources + "/" + entry.path().filename().string());
    fs::copy_file(std::string(KOB_RESOURCES_DIR) + "/Settings.json", resources + "/Settings.json");
    fs::copy_file(KOB_STRINGS_BIN, resources + "/Strings.bin");
  }

  std::map<std::string, std::string> Env() {
    // A HOME of the test's own: a language one test confirms (and the
    // program saves) is no other test's saved choice.
    return {{"HOME", dir + "/home"},
            {"XDG_CONFIG_HOME", dir + "/home/.config"},
            {"XDG_DATA_HOME", dir + "/home/.local/share"},
            {"XDG_CACHE_HOME", dir + "/home/.cache"},
            {"DISPLAY", x.Display()},
            {"KOB_GUI_CAPTURE", captures},
            {"KOB_FIXTURE_RESOURCES", resources},
            {"KOB_NO_XVFB", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"},
            {"G_DEBUG", "fatal-warnings"},
            // A system without a language of its own (the program then speaks
            // English), whatever the suite's own environment says.
            {"LANGUAGE", ""},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "C.UTF-8"}};
  }

  std::unique_ptr<Program> Launch(const std::string& mode) {
    return std::make_unique<Program>(KOB_SHELL_FIXTURE, std::vector<std::string>{mode}, Env(), dir + "/output.txt");
  }

  int XDo(const std::string& arguments) {
    std::string command = "DISPLAY=" + x.Display() + " xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }

  bool WaitForScreen(const std::string& screen) {
    return kobtest::WaitFor([&] { return ReadState(captures)["screen"] == screen; }, kobtest::kEventDeadline,
                            kPollStep);
  }

  // A pixel of the latest capture of a screen (top-left window coordinates).
  uint32_t Pixel(const std::string& screen, int px, int py) {
    uint32_t out = 0;
    Gui::ReadPngPixel(captures + "/" + screen + ".png", px, py, out);
    return out;
  }

  // Text pixels of the latest capture in a rect (top-left window coordinates):
  // 'w' light text (high red and green), 'b' link text (high green and blue),
  // 'r' notices (high red, low green).
  int Ink(const std::string& screen, int x0, int y0, int w, int h, char kind = 'w') {
    auto bitmap = Gui::LoadBitmap(captures + "/" + screen + ".png");
    if (!bitmap) return 0;
    int ink = 0;
    for (int j = y0; j < y0 + h; ++j)
      for (int i = x0; i < x0 + w; ++i) {
        uint32_t p = bitmap->PixelAt(i, j);
        int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        bool hit = kind == 'b' ? (g > 120 && b > 150) : kind == 'r' ? (r > 160 && g < 140) : (r > 120 && g > 120);
        if (hit) ++ink;
      }
    return ink;
  }

  // Moves the pointer to a point of the window (top-left window coordinates).
  void PointAt(int px, int py) {
    Frame f = ParseFrame(ReadState(captures)["frame"]);
    // Without --sync: that waits for a motion, and there is none when the
    // pointer is already at the point.  The short pause lets the motion
    // reach the window before the next command.
    XDo("mousemove " + std::to_string(f.x + px) + " " + std::to_string(f.y + py) + " sleep 0.05");
  }

  void ClickAt(int px, int py) {
    PointAt(px, py);
    XDo("click 1");
  }

  void KeepScreenshot(const std::string& screen, const std::string& name) {
    std::error_code ignored;
    fs::copy_file(captures + "/" + screen + ".png", dir + "/" + name + ".png", fs::copy_options::overwrite_existing,
                  ignored);
    if (const char* out = std::getenv("KOB_SCREENSHOT_OUT"))
      fs::copy_file(captures + "/" + screen + ".png", std::string(out) + "/" + name + ".png",
                    fs::copy_options::overwrite_existing, ignored);
  }
};

int Channel(uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); }

// The standard output of a command (bounded to what it prints).
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The whole screen of the X server as PNG (every window on it, dialogs too).
bool CaptureScreen(const std::string& display, const std::string& path) {
  static const bool backends = (gdk_set_allowed_backends("x11"), true);
  (void)backends;
  GdkDisplay* d = gdk_display_open(display.c_str());
  if (!d) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  gdk_display_close(d);
  return saved;
}

// Share of pixels whose channels differ by more than `tolerance` from the reference.
double DifferingShare(const std::string& a, const std::string& b, int tolerance) {
  auto x = Gui::LoadBitmap(a);
  auto y = Gui::LoadBitmap(b);
  if (!x || !y || x->Width() != y->Width() || x->Height() != y->Height()) return 1.0;
  long differing = 0;
  for (int j = 0; j < x->Height(); ++j)
    for (int i = 0; i < x->Width(); ++i) {
      uint32_t p = x->PixelAt(i, j), q = y->PixelAt(i, j);
      for (int shift : {0, 8, 16, 24})
        if (std::abs(Channel(p, shift) - Channel(q, shift)) > tolerance) {
          ++differing;
          break;
        }
    }
  return static_cast<double>(differing) / (x->Width() * x->Height());
}

}  // namespace

TEST_F(UiShell, ErrorScreenMatchesProbesAndReferenceAndReturnExits) {
  auto program = Launch("error");
  ASSERT_TRUE(WaitForScreen("error")) << ReadFile(dir + "/output.txt");
  // Wait for a frame with the message filled in (the tick after the screen is shown).
  bool filled =
      kobtest::WaitFor([&] { return Ink("error", 40, 96, 520, 40) > 100; }, kobtest::kEventDeadline, kPollStep);
  KeepScreenshot("error", "error-screen");
  ASSERT_TRUE(filled);
  auto state = ReadState(captures);
  EXPECT_EQ(state["title"], "Corvane Setup");
  // The menu's items carry their localized titles (Ctrl+Q quits, see below).
  EXPECT_EQ(state["menu"], "Corvane|About Corvane Setup|Hide Corvane Setup|Quit Corvane Setup|");
  Frame f = ParseFrame(state["frame"]);
  EXPECT_EQ(f.w, 600);
  EXPECT_EQ(f.h, 400);
  EXPECT_EQ(f.x, (1024 - 600) / 2);  // grown centred from the initial centred window
  EXPECT_EQ(f.y, (768 - 400) / 2);
  std::string shot = captures + "/error.png";
  uint32_t corner = 0, backdrop = 0, button = 0;
  ASSERT_TRUE(Gui::ReadPngPixel(shot, 0, 0, corner));
  Gui::ReadPngPixel(shot, 300, 30, backdrop);
  Gui::ReadPngPixel(shot, 480, 334, button);
  EXPECT_LT(Channel(corner, 16) + Channel(corner, 8) + Channel(corner, 0), 60);  // transparent corner on black
  EXPECT_NEAR(Channel(backdrop, 16), 36, 8);
  EXPECT_GT(Channel(button, 0), 200);
  double share = DifferingShare(shot, std::string(KOB_TEST_DATA_DIR) + "/error_reference.png", 48);
  EXPECT_LT(share, 0.02) << "differs from the reference in " << share * 100 << "% of the pixels";

  PointAt(300, 200);  // keyboard focus follows the pointer without a window manager
  XDo("key Return");
  EXPECT_EQ(program->WaitExit(), 1);  // the run ended with an error
  EXPECT_NE(ReadFile(dir + "/output.txt").find("terminated"), std::string::npos);
}

TEST_F(UiShell, LanguageScreenPreviewsAndConfirmsTheChoice) {
  auto program = Launch("language");
  ASSERT_TRUE(WaitForScreen("language")) << ReadFile(dir + "/output.txt");
  EXPECT_EQ(ReadState(captures)["locale"], "enUS");
  KeepScreenshot("language", "language-english");
  std::string before = ReadFile(captures + "/language.png");

  Bootstrapper::SetBundleResourceFolderForTesting(resources);
  const auto& list = Bootstrapper::Localization::GetLanguageList();
  auto it = std::find(list.begin(), list.end(), "deDE");
  ASSERT_NE(it, list.end());
  int index = static_cast<int>(it - list.begin());
  // The panel's grid: buttons 164 wide (image and label), 22 high, padding 10: 3 columns.
  int px = 40 + (index % 3) * 174 + 60, py = 116 + (index / 3) * 32 + 11;
  ClickAt(px, py);
  ASSERT_TRUE(
      kobtest::WaitFor([&] { return ReadState(captures)["locale"] == "deDE"; }, kobtest::kEventDeadline, kPollStep));
  ASSERT_TRUE(kobtest::WaitFor(
      [&] { return DifferingShare(captures + "/language.png", dir + "/language-english.png", 48) > 0.002; },
      kobtest::kEventDeadline, kPollStep));
  KeepScreenshot("language", "language-german");
  EXPECT_NE(ReadState(captures)["title"], "");

  ClickAt(400 + 80, 326 + 20);  // the confirming button
  ASSERT_TRUE(WaitForScreen("bootstrap"));
  EXPECT_TRUE(
      kobtest::WaitFor([&] { return ReadFile(dir + "/output.txt").find("locale selected: deDE") != std::string::npos; },
                       kobtest::kEventDeadline, kPollStep));
  KeepScreenshot("bootstrap", "bootstrap-after-language");
  Bootstrapper::SetBundleResourceFolderForTesting("");
}

TEST_F(UiShell, DraggingTheFrameMovesTheWindow) {
  auto program = Launch("bootstrap");
  ASSERT_TRUE(WaitForScreen("bootstrap")) << ReadFile(dir + "/output.txt");
  Frame start = ParseFrame(ReadState(captures)["frame"]);
  PointAt(300, 360);  // the backdrop, below every element
  XDo("mousedown 1");
  for (int step = 1; step <= 4; ++step)
    XDo("mousemove " + std::to_string(start.x + 300 + step * 15) + " " + std::to_string(start.y + 360 + step * 10) +
        " sleep 0.05");
  XDo("mouseup 1");
  ASSERT_TRUE(kobtest::WaitFor(
      [&] {
        Frame now = ParseFrame(ReadState(captures)["frame"]);
        return now.x == start.x + 60 && now.y == start.y + 40;
      },
      kobtest::kEventDeadline, kPollStep))
      << ReadState(captures)["frame"];
  // Dragging up past the top of the screen stops with the top at the visible top.
  Frame moved = ParseFrame(ReadState(captures)["frame"]);
  PointAt(300, 360);
  XDo("mousedown 1");
  XDo("mousemove " + std::to_string(moved.x + 300) + " " + std::to_string(moved.y + 360 - moved.y - 200));
  XDo("mousemove " + std::to_string(moved.x + 300) + " 5");
  XDo("mouseup 1");
  EXPECT_TRUE(kobtest::WaitFor([&] { return ParseFrame(ReadState(captures)["frame"]).y == 0; }, kobtest::kEventDeadline,
                               kPollStep))
      << ReadState(captures)["frame"];
  XDo("key ctrl+q");
  PointAt(300, 200);
  XDo("key ctrl+q");
  EXPECT_EQ(program->WaitExit(), 0);
}

TEST_F(UiShell, TheRealProgramWithAnErrorOptionShowsTheErrorScreen) {
  const std::string program = std::string(KOB_WINDOW_BUNDLE) + "/Contents/MacOS/Corvane Setup";
  if (!fs::exists(program)) GTEST_SKIP() << "the windowed setup bundle is not built";
  auto env = Env();
  env.erase("KOB_FIXTURE_RESOURCES");
  Program run(program, {"--error=1001"}, env, dir + "/output.txt");
  ASSERT_TRUE(WaitForScreen("error")) << ReadFile(dir + "/output.txt");
  bool filled = kobtest::WaitFor([&] { return Ink("error", 40, 262, 300, 20, 'b') > 40; }, kobtest::kEventDeadline,
                                 kPollStep);  // the error-code link
  KeepScreenshot("error", "real-program-error");
  ASSERT_TRUE(filled);
  EXPECT_GT(Ink("error", 40, 96, 520, 30), 100);  // the message
  EXPECT_EQ(ReadState(captures)["title"], "Corvane Setup");
  PointAt(300, 200);
  XDo("key Return");
  EXPECT_EQ(run.WaitExit(), 1);
}

// The menu's About shows the program's name and version in an alert over
// the window; Return closes it and the program goes on.
TEST_F(UiShell, AboutShowsTheProgramsNameAndVersion) {
  const std::string program = std::string(KOB_WINDOW_BUNDLE) + "/Contents/MacOS/Corvane Setup";
  if (!fs::exists(program)) GTEST_SKIP() << "the windowed setup bundle is not built";
  auto env = Env();
  env.erase("KOB_FIXTURE_RESOURCES");
  Program run(program, {"--error=1001"}, env, dir + "/output.txt");
  ASSERT_TRUE(WaitForScreen("error")) << ReadFile(dir + "/output.txt");
  ASSERT_TRUE(
      kobtest::WaitFor([&] { return Ink("error", 40, 96, 520, 30) > 100; }, kobtest::kEventDeadline, kPollStep));
  const Frame window = ParseFrame(ReadState(captures)["frame"]);
  const std::string visible = "DISPLAY=" + x.Display() + " xdotool search --onlyvisible --name '' 2>/dev/null";
  auto windows = [&] {
    std::istringstream in(CommandOutput(visible));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  };
  const std::vector<std::string> before = windows();

  // The menu opens on the right button; its first item leads to About.
  PointAt(300, 200);
  XDo("click 3 sleep 0.2 key Down sleep 0.1 key Right sleep 0.1 key Return");
  auto geometryOf = [&](const std::string& id) {
    std::map<std::string, int> geometry;
    std::istringstream shell(CommandOutput("DISPLAY=" + x.Display() + " xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(shell, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.substr(eq + 1).c_str());
    }
    return geometry;
  };
  const std::string shot = dir + "/about.png";
  // Light backdrop pixels and dark text pixels of a rect of the capture.
  auto probe = [&](const std::map<std::string, int>& g, int& light, int& dark) {
    light = dark = 0;
    auto bitmap = Gui::LoadBitmap(shot);
    if (!bitmap) return;
    const int x0 = g.at("X"), y0 = g.at("Y"), w = g.at("WIDTH"), h = g.at("HEIGHT");
    for (int j = std::max(y0, 0); j < y0 + h && j < bitmap->Height(); ++j)
      for (int i = std::max(x0, 0); i < x0 + w && i < bitmap->Width(); ++i) {
        uint32_t p = bitmap->PixelAt(i, j);
        int sum = Channel(p, 16) + Channel(p, 8) + Channel(p, 0);
        if (sum > 600) ++light;
        if (sum < 350) ++dark;  // the texts (dark grey on the light backdrop)
      }
  };
  // The alert: a new window of a dialog's size, drawn as one: mostly its
  // light backdrop, with text on it (GTK's small helper windows and the
  // closing menu are not it).
  std::string dialog;
  std::map<std::string, int> geometry;
  int light = 0, dark = 0;
  const bool drawn = kobtest::WaitFor(
      [&] {
        if (!CaptureScreen(x.Display(), shot)) return false;
        for (const std::string& id : windows()) {
          if (std::find(before.begin(), before.end(), id) != before.end()) continue;
          auto g = geometryOf(id);
          if (g["WIDTH"] <= 100 || g["HEIGHT"] <= 60) continue;
          probe(g, light, dark);
          if (light > g["WIDTH"] * g["HEIGHT"] / 2 && dark > 100) {
            dialog = id;
            geometry = g;
            return true;
          }
        }
        return false;
      },
      kobtest::kEventDeadline, kPollStep);
  if (const char* out = std::getenv("KOB_SCREENSHOT_OUT")) {
    std::error_code ignored;
    fs::copy_file(shot, std::string(out) + "/about.png", fs::copy_options::overwrite_existing, ignored);
  }
  ASSERT_TRUE(drawn) << "light " << light << ", dark " << dark;
  // It lies over the window: an alert of the program's own.
  EXPECT_LT(std::abs(geometry["X"] + geometry["WIDTH"] / 2 - (window.x + window.w / 2)), window.w / 2);
  EXPECT_LT(std::abs(geometry["Y"] + geometry["HEIGHT"] / 2 - (window.y + window.h / 2)), window.h / 2);

  // Return closes the alert (its OK button has the focus); the error
  // screen is still there and Return then ends the run.
  XDo("key Return");
  ASSERT_TRUE(kobtest::WaitFor(
      [&] {
        auto now = windows();
        return std::find(now.begin(), now.end(), dialog) == now.end();
      },
      kobtest::kEventDeadline, kPollStep));
  PointAt(300, 200);
  XDo("key Return");
  EXPECT_EQ(run.WaitExit(), 1);
}

// Without a display the program says so and ends: it does not start itself
// again under a virtual display (an xvfb-run on PATH is never run).
TEST_F(UiShell, WithoutADisplayTheProgramSaysSoAndEnds) {
  const std::string program = std::string(KOB_WINDOW_BUNDLE) + "/Contents/MacOS/Corvane Setup";
  if (!fs::exists(program)) GTEST_SKIP() << "the windowed setup bundle is not built";
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  const std::string marker = dir + "/xvfb-run-was-started";
  {
    std::ofstream script(bin + "/xvfb-run");
    script << "#!/bin/sh\ntouch '" << marker << "'\nexit 0\n";
  }
  fs::permissions(bin + "/xvfb-run", fs::perms::owner_all);
  auto env = Env();
  env.erase("KOB_NO_XVFB");
  env.erase("KOB_FIXTURE_RESOURCES");
  env["DISPLAY"] = "";
  env["PATH"] = bin + ":/usr/bin:/bin";
  Program run(program, {}, env, dir + "/output.txt");
  EXPECT_EQ(run.WaitExit(), 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(ReadFile(dir + "/output.txt").find("No display"), std::string::npos) << ReadFile(dir + "/output.txt");
}

// The capture hook writes its files without following a link at their
// names: a link planted there is refused and its target left alone.
TEST_F(UiShell, CapturesNeverFollowALink) {
  const std::string victim = dir + "/victim";
  {
    std::ofstream out(victim);
    out << "keep";
  }
  ASSERT_EQ(::symlink(victim.c_str(), (captures + "/state.txt.part").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (captures + "/window.png.part").c_str()), 0);
  auto program = Launch("error");
  // The screen's own picture is written; the linked names are not.
  ASSERT_TRUE(kobtest::WaitFor([&] { return fs::exists(captures + "/error.png"); }, kobtest::kEventDeadline, kPollStep))
      << ReadFile(dir + "/output.txt");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(fs::exists(captures + "/state.txt"));
  EXPECT_FALSE(fs::exists(captures + "/window.png"));
}

TEST_F(UiShell, InstallFormFolderChooserAndInstallScreen) {
  std::string games = dir + "/games";
  fs::create_directories(games);
  auto env = Env();
  env["KOB_FIXTURE_INSTALL_DIR"] = games;
  Program run(KOB_SHELL_FIXTURE, {"install"}, env, dir + "/output.txt");
  ASSERT_TRUE(WaitForScreen("splash")) << ReadFile(dir + "/output.txt");
  // Too little space: the notice shows and the install button is disabled.
  bool notice =
      kobtest::WaitFor([&] { return Ink("splash", 40, 218, 400, 20, 'r') > 30; }, kobtest::kEventDeadline, kPollStep);
  KeepScreenshot("splash", "splash-too-little-space");
  ASSERT_TRUE(notice);
  uint32_t disabled = Pixel("splash", 480, 334);
  EXPECT_LT(Channel(disabled, 0), 120);

  // "Change" opens the folder chooser in the shown location; Return accepts it.
  ClickAt(480, 174);
  ASSERT_TRUE(kobtest::WaitFor([&] { return XDo("search --name \"Choose an Install Location\"") == 0; },
                               kobtest::kEventDeadline, kPollStep));
  // The timer keeps ticking while the modal chooser runs: the window is
  // repainted (and captured again).
  fs::remove(captures + "/state.txt");
  EXPECT_TRUE(
      kobtest::WaitFor([&] { return fs::exists(captures + "/state.txt"); }, kobtest::kEventDeadline, kPollStep));
  ASSERT_TRUE(kobtest::WaitFor(
      [&] {
        if (ReadFile(dir + "/output.txt").find("install path: ") != std::string::npos) return true;
        XDo("search --name \"Choose an Install Location\" windowfocus --sync key Return");
        return false;
      },
      kobtest::kEventDeadline, kPollStep))
      << ReadFile(dir + "/output.txt");
  EXPECT_NE(ReadFile(dir + "/output.txt").find("install path: " + games + "/Corvane"), std::string::npos)
      << ReadFile(dir + "/output.txt");

  // The valid form enables the button; a click starts the install screen.
  ASSERT_TRUE(kobtest::WaitFor([&] { return Channel(Pixel("splash", 480, 334), 0) > 200; }, kobtest::kEventDeadline,
                               kPollStep));
  KeepScreenshot("splash", "splash-valid");
  ClickAt(480, 346);
  ASSERT_TRUE(WaitForScreen("install")) << ReadFile(dir + "/output.txt");
  ASSERT_TRUE(kobtest::WaitFor([&] { return Channel(Pixel("install", 80 + 150, 262), 0) > 200; },
                               kobtest::kEventDeadline, kPollStep));
  ASSERT_TRUE(
      kobtest::WaitFor([&] { return Ink("install", 80, 276, 440, 20) > 30; }, kobtest::kEventDeadline, kPollStep));
  KeepScreenshot("install", "install-progress");
  EXPECT_NE(ReadFile(dir + "/output.txt").find("shortcut: 1"), std::string::npos);
  PointAt(300, 200);
  XDo("key ctrl+q");
  EXPECT_EQ(run.WaitExit(), 0);
}
