// Each shipped screen rendered offscreen (cairo, pango, the shipped images
// and English strings) to PNG, checked by pixel probes.  No display needed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json/Elements.h"
#include "json/Reader.h"
#include "platform/gui/Canvas.h"
#include "testsupport/TestSupport.h"
#include "ui/CairoDrawContext.h"
#include "ui/Layout.h"
#include "ui/Toolkit.h"

using namespace ui;
namespace Gui = Kobrinth::Platform::Gui;

namespace {

// Draws the shipped layouts into an image in memory and checks single pixels or counts of bright
// pixels. Load reads a layout and localizes it with the English strings, a test then sets texts,
// progress and visibility, and Render draws the screen, writes a PNG and hands back the canvas for
// probing. Localizing comes first, so it cannot replace a text that a test has set. Probes count y
// down from the top, while elements count it up from the bottom.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> EnglishStrings() {
  json::Object strings;
  json::Reader::Read(strings, ReadText(std::string(KOB_RESOURCES_DIR) + "/strings/enUS.json"));
  std::map<std::string, std::string> out;
  for (const auto& member : strings) {
    // A fresh visitor per member starts with a null m_pElement, so a member that is not a string
    // is skipped rather than given the text of the one before.
    json::UnknownElement::ConstCastVisitor_T<json::String> visitor;
    member.element.Accept(visitor);
    if (visitor.m_pElement) out[member.name] = visitor.m_pElement->Value();
  }
  return out;
}

struct Channels {
  int a, r, g, b;
};

// The pixel is laid out as 0xAARRGGBB: 0xFF24303C splits into a = 255, r = 36, g = 48, b = 60.
Channels Split(uint32_t p) {
  return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
          static_cast<int>(p & 0xff)};
}

struct UiRender : ::testing::Test {
  void SetUp() override {
    // Static, so the file is read once, the lambda can use the map without capturing it, and the
    // map outlives each fixture while the global resolver still refers to it.
    static auto strings = EnglishStrings();
    SetTextResolver([](const std::string& key) {
      if (key.size() >= 3 && key.front() == '{' && key.back() == '}') {
        auto found = strings.find(key.substr(1, key.size() - 2));
        return found == strings.end() ? key : found->second;
      }
      return key;
    });
    SetAssetResolver([](const std::string& name) { return name; });
    Resources r;
    r.resourcePath = [](const std::string& name) {
      std::string path = std::string(KOB_RESOURCES_DIR) + "/images/" + name;
      return std::ifstream(path) ? path : std::string();
    };
    SetResources(r);
    // The cache is global, so images looked up under another test's resources are dropped once the
    // new ones are set.
    ClearImageCache();
    RefreshDefaultFace();
  }

  std::unique_ptr<Screen> Load(const std::string& name) {
    auto s = LoadScreenFromText(
        name, ReadText(std::string(KOB_RESOURCES_DIR) + "/screen." + name + ".json"), {"enUS", "deDE", "frFR", "koKR"},
        {{"enUS", "English (US)"}, {"deDE", "Deutsch"}, {"frFR", "Français"}, {"koKR", "한국어"}});
    s->Localize();
    return s;
  }

  // Renders the screen and writes it as PNG (also into KOB_RENDER_OUT when set).
  std::unique_ptr<Gui::ImageCanvas> Render(Screen& screen, const std::string& name) {
    auto canvas =
        std::make_unique<Gui::ImageCanvas>(static_cast<int32_t>(screen.Width()), static_cast<int32_t>(screen.Height()));
    CairoDrawContext context(canvas->GetCanvas(), screen.Height());
    screen.Draw(context);
    EXPECT_TRUE(canvas->WritePng(kobtest::SandboxDir() + "/" + name + ".png"));
    if (const char* out = std::getenv("KOB_RENDER_OUT")) canvas->WritePng(std::string(out) + "/" + name + ".png");
    return canvas;
  }

  // Pixels in the (top-left) rect that differ clearly from the backdrop.
  static int InkPixels(Gui::ImageCanvas& c, int x0, int y0, int w, int h) {
    int ink = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        Channels p = Split(c.PixelAt(x, y));
        if (p.r > 120 || p.g > 120 || p.b > 140) ++ink;
      }
    return ink;
  }
};

}  // namespace

TEST_F(UiRender, BootstrapScreenAtHalfProgress) {
  auto s = Load("bootstrap");
  s->SetText("bootstrap_text", "Checking for updates..");
  s->SetProgress("bootstrap_progress", 0.5);
  s->SetVisible("win_close_button", false);
  s->SetVisible("win_minimize_button", false);
  auto c = Render(*s, "bootstrap");
  EXPECT_EQ(Split(c->PixelAt(0, 0)).a, 0);       // the rounded corner is transparent
  Channels inside = Split(c->PixelAt(300, 30));  // the backdrop
  EXPECT_EQ(inside.a, 255);
  EXPECT_NEAR(inside.r, 36, 6);
  EXPECT_NEAR(inside.b, 60, 8);
  // The bar starts at x = 80 and is 440 wide, so half progress fills it up to x = 300. The probe
  // at 230 lies inside the fill and the one at 480 beyond it.
  Channels filled = Split(c->PixelAt(80 + 150, 282));  // inside the fill (220 of 440)
  EXPECT_GT(filled.b, 200);
  EXPECT_GT(filled.g, 120);
  Channels empty = Split(c->PixelAt(80 + 400, 282));  // the empty part
  EXPECT_LT(empty.b, 80);
  EXPECT_GT(InkPixels(*c, 80, 246, 440, 20), 30);  // the status text
  EXPECT_GT(InkPixels(*c, 0, 180, 600, 30), 80);   // the title
  EXPECT_GT(Split(c->PixelAt(273, 122)).b, 150);   // the logo ring
}

TEST_F(UiRender, ErrorScreenShowsMessageAndLink) {
  auto s = Load("error");
  s->SetText("error_text", "The setup files could not be downloaded. Check your connection and try again.");
  s->SetText("error_link", "Error code: BTS0005");
  auto c = Render(*s, "error");
  EXPECT_GT(InkPixels(*c, 40, 96, 520, 40), 100);
  EXPECT_GT(InkPixels(*c, 40, 262, 300, 20), 40);
  Channels button = Split(c->PixelAt(480, 334));  // the close button, up look
  EXPECT_GT(button.b, 200);
  EXPECT_LT(button.r, 110);
}

TEST_F(UiRender, SplashScreenWithADisabledInstallButtonAndANotice) {
  auto s = Load("splash");
  s->SetText("crvn_install_location", "/Applications");
  s->SetText("crvn_install_space", "Space required: 1.20 GB    Space available: 0.50 GB");
  s->SetText("install_form_error", "There isn't enough free space on this drive.");
  s->SetVisible("install_form_error", true);
  s->SetVisible("game_required_space_description", false);
  s->SetAlternate("crvn_install_space", true);
  s->SetVisible("install_header", false);
  auto c = Render(*s, "splash");
  // The test sets no state for the install button, so the layout's disabled look is expected: a
  // dull colour, where the error screen's close button has b above 200.
  Channels disabled = Split(c->PixelAt(480, 330));
  EXPECT_NEAR(disabled.r, 68, 12);
  EXPECT_NEAR(disabled.b, 90, 12);
  Channels icon = Split(c->PixelAt(48, 204));  // the warning icon of the alternate look
  EXPECT_GT(icon.r, 200);
  EXPECT_LT(icon.g, 130);
  EXPECT_GT(InkPixels(*c, 40, 164, 400, 20), 30);  // the location
  Channels checkbox = Split(c->PixelAt(49, 328));  // checked by default
  EXPECT_GT(checkbox.b, 200);
}

TEST_F(UiRender, InstallAndInterstitialScreens) {
  auto s = Load("install");
  s->SetVisible("install_header", false);
  s->SetProgress("install_progress", 1.0);
  s->SetText("install_progress_text", "Installing... 100%");
  s->SetText("install_zone_text", "Installing Corvane");
  auto c = Render(*s, "install");
  // Probes 430 units into the bar, near its end, so a fill that stops short is noticed.
  EXPECT_GT(Split(c->PixelAt(80 + 430, 262)).b, 200);  // full bar
  auto i = Load("interstitial");
  auto ci = Render(*i, "interstitial");
  EXPECT_GT(Split(ci->PixelAt(300, 334)).b, 200);  // the continue button
}

TEST_F(UiRender, LanguageScreenWithTheCurrentLocaleSelected) {
  auto s = Load("language");
  s->Select("deDE");
  auto c = Render(*s, "language");
  RadioButton* de = s->FindRadioButton("deDE");
  ASSERT_NE(de, nullptr);
  // The selected button's centre dot (top-left coordinates of the canvas).
  int cx = static_cast<int>(de->imageBounds.x + de->imageBounds.width / 2);
  // imageBounds counts y from the bottom, so the centre is subtracted from the screen's height of
  // 400 to get the canvas row.
  int cy = static_cast<int>(400 - (de->imageBounds.y + de->imageBounds.height / 2));
  EXPECT_GT(Split(c->PixelAt(cx, cy)).b, 200);
  RadioButton* en = s->FindRadioButton("enUS");
  int ex = static_cast<int>(en->imageBounds.x + en->imageBounds.width / 2);
  int ey = static_cast<int>(400 - (en->imageBounds.y + en->imageBounds.height / 2));
  // The same spot on an unselected button has to stay dark, which shows that the bright pixel
  // above comes from the selection.
  EXPECT_LT(Split(c->PixelAt(ex, ey)).b, 90);
}
