// The layout loader: attribute forms, defaults, flipping, selectors, the
// language panel's grid, and layouts that are not valid (skipped parts,
// clamped numbers, clear exceptions).

#include "ui/Layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "json/Exception.h"
#include "ui/Toolkit.h"

using namespace ui;

namespace {

// Loads screens from JSON text written in the tests and checks what comes back: positions,
// defaults, lookups by id and exceptions. Layout text counts y down from the top of the frame,
// while loaded elements count it up from the bottom, so an element lands at frame height - y -
// height; the 400 in the expected values is that frame height. The resolvers, resources and image
// cache are global to the toolkit, so SetUp installs them again before each test.
struct UiLayout : ::testing::Test {
  void SetUp() override {
    // Resolved keys come back in angle brackets, so a test can tell a looked-up text from one
    // passed through: "{Title}" gives "<Title>", while "Title" stays as it is. The length check
    // leaves "{}" alone, since it has no key inside.
    SetTextResolver([](const std::string& key) {
      if (key.size() >= 3 && key.front() == '{' && key.back() == '}') return "<" + key.substr(1, key.size() - 2) + ">";
      return key;
    });
    SetAssetResolver([](const std::string& name) { return name; });
    Resources r;
    r.resourcePath = [](const std::string&) { return std::string(); };  // no images on disk
    // Only koKR has a font here; the empty answer for other locales makes the language panel fall
    // back to kBuiltinFace.
    r.firstValidFont = [](const std::string& locale) { return locale == "koKR" ? std::string("KoreanFace") : ""; };
    SetResources(r);
    ClearImageCache();
  }
};

// A layout of a 400-high frame followed by the given entries.
std::string Layout(const std::string& entries) {
  // The frame comes first, so it is elements[0] and the entries start at index 1. The comma is
  // added only when entries follow, because JSON allows none before the closing bracket.
  return R"({"screen": [{"frame": {"bounds": [0, 0, 300, 400], "box": [0, 10, 300, 30]}})" +
         (entries.empty() ? std::string() : ", " + entries) + "]}";
}

std::unique_ptr<Screen> Load(const std::string& entries) { return LoadScreenFromText("test", Layout(entries)); }

}  // namespace

TEST_F(UiLayout, FramesFlipAndTheirHitBoxFlips) {
  auto s = Load(R"({"label": {"id": "l", "bounds": [5, 10, 100, 20], "color": [1,0,0,1], "size": 12}})");
  ASSERT_EQ(s->elements.size(), 2u);
  EXPECT_EQ(s->name, "screen.test");
  auto* frame = dynamic_cast<Frame*>(s->elements[0].get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->y, 0.0f);
  EXPECT_EQ(frame->hitBox.y, 400.0f - 10.0f - 30.0f);
  Label* label = s->FindLabel("l");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->y, 370.0f);  // 400 - 10 - 20
  EXPECT_EQ(label->color, (Color{1, 0, 0, 1}));
}

TEST_F(UiLayout, EntriesThatAreNotObjectsOrOfUnknownKindAreSkipped) {
  // The string, the number, the empty object and the unknown kind "gadget" are dropped without an
  // exception. The frame, "a" and "b" remain in file order, with no gaps in the indices.
  auto s = Load(R"({"label": {"id": "a"}}, "a string", 17, {}, {"gadget": {"id": "g"}}, {"image": {"id": "b"}})");
  ASSERT_EQ(s->elements.size(), 3u);
  EXPECT_EQ(s->elements[1]->id, "a");
  EXPECT_EQ(s->elements[2]->id, "b");
  EXPECT_EQ(s->FindLayer("g"), nullptr);
}

TEST_F(UiLayout, LaterIdReplacesEarlierInTheLookupButBothDraw) {
  auto s = Load(R"({"label": {"id": "x", "text": "first"}}, {"label": {"id": "x", "text": "second"}})");
  EXPECT_EQ(s->elements.size(), 3u);
  EXPECT_EQ(s->FindLabel("x")->textKey, "second");
}

TEST_F(UiLayout, NumberListsAndFixedArrays) {
  struct Row {
    std::string bounds;
    Rect expected;
  } rows[] = {
      {"[7, 8]", {7, 400 - 8 - 0, 0, 0}},
      {"[1, 2, 3, 4, 5, 6]", {1, 400 - 2 - 4, 3, 4}},
      {"[1, \"x\", 2, true, 3, 4]", {1, 400 - 2 - 4, 3, 4}},
      {"[]", {0, 400, 0, 0}},
      {"\"not an array\"", {0, 400, 0, 0}},
      {"[1e300, -1e300, 1, 1]", {kMaxLayoutCoordinate, 400 - (-kMaxLayoutCoordinate) - 1, 1, 1}},
  };
  // Values that are not numbers are dropped before positions are assigned: [1, "x", 2, true, 3, 4]
  // reads as 1, 2, 3, 4 and gives y = 400 - 2 - 4 = 394. Missing numbers count as 0, so [7, 8]
  // gives y = 392 and no size.
  for (const auto& row : rows) {
    auto s = Load(R"({"layer": {"id": "e", "bounds": )" + row.bounds + "}}");
    Layer* e = s->FindLayer("e");
    ASSERT_NE(e, nullptr) << row.bounds;
    EXPECT_EQ(e->Bounds(), row.expected) << row.bounds;
  }
  // A colour, rect or pair with too few numbers keeps its default; extra numbers are ignored.
  auto s = Load(R"({"label": {"id": "short", "color": [1, 0.5]}},
                   {"label": {"id": "long", "color": [0.1, 0.2, 0.3, 0.4, 0.9, 0.9]}},
                   {"label": {"id": "clamped", "color": [2, -1, 0.5, 7]}},
                   {"status": {"id": "st", "image_box": [1, 2, 3]}},
                   {"radiobuttonpanel": {"id": "p", "padding": [4]}})");
  EXPECT_EQ(s->FindLabel("short")->color, Color{});
  EXPECT_EQ(s->FindLabel("long")->color, (Color{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(s->FindLabel("clamped")->color, (Color{1, 0, 0.5f, 1}));
  EXPECT_EQ(s->FindStatus("st")->imageBox, Rect{});
  EXPECT_EQ(s->Find<RadioButtonPanel>("p")->paddingX, 0.0f);
}

TEST_F(UiLayout, AttributesOfOtherKindsKeepDefaults) {
  auto s = Load(R"({"button": {"id": "b1"}},
                   {"button": {"id": "b2", "state": 8.9, "text": 5, "visible": "no", "size": "big"}},
                   {"button": {"id": "b3", "state": 1e20}},
                   {"progress": {"id": "p", "percent": 7}},
                   {"label": {"id": "l", "layout": [true, 1, false, "x", true]}})");
  EXPECT_EQ(s->FindButton("b1")->state, 1);  // a button without "state" starts disabled
  EXPECT_EQ(s->FindButton("b2")->state, 8);  // truncated
  EXPECT_TRUE(s->FindButton("b2")->visible);
  EXPECT_EQ(s->FindButton("b2")->textKey, "");
  EXPECT_EQ(s->FindButton("b2")->size, 0.0f);
  // 1e20 does not fit the integer state, and converting such a double directly is undefined in
  // C++, so it has to be limited first.
  EXPECT_EQ(s->FindButton("b3")->state, INT32_MAX);
  EXPECT_EQ(s->FindProgress("p")->percent, 1.0);
  EXPECT_EQ(s->FindLabel("l")->layout, (std::vector<bool>{true, false, true}));
}

TEST_F(UiLayout, ObjectAttributesThatAreNotObjectsRaiseBadCast) {
  // An entry of unknown kind is skipped, but a known kind whose value is not an object throws. The
  // same holds for a label nested in a checkbox and a panel's radiobutton template.
  EXPECT_THROW(Load(R"({"label": "not an object"})"), json::Exception);
  EXPECT_THROW(Load(R"({"checkbox": {"label": 3}})"), json::Exception);
  EXPECT_THROW(Load(R"({"radiobuttonpanel": {"radiobutton": []}})"), json::Exception);
}

TEST_F(UiLayout, LayoutsWithoutElementsRaiseALayoutError) {
  // Each text is well-formed JSON that yields no element, in the last case because every entry in
  // the list is skipped.
  for (const std::string text : {R"({})", R"({"screen": 4})", R"({"screen": []})", R"({"screen": ["x", {}]})"})
    EXPECT_THROW(LoadScreenFromText("bad", text), LayoutError) << text;
  EXPECT_THROW(LoadScreenFromText("bad", "{\"screen\": [}"), json::Exception);
  EXPECT_THROW(LoadScreenFromText("bad", "[1, 2]"), json::Exception);
}

TEST_F(UiLayout, CheckboxSelectionComesFromCheckedOnly) {
  // A checkbox ignores "selected", the attribute that radio buttons use for their initial
  // selection.
  auto s = Load(R"({"checkbox": {"id": "c1", "selected": true}}, {"checkbox": {"id": "c2", "checked": true}})");
  EXPECT_FALSE(s->FindCheckbox("c1")->selected);
  EXPECT_TRUE(s->FindCheckbox("c2")->selected);
}

TEST_F(UiLayout, SelectorsKeepTheLastSelectedAndUnknownSelectorsAreLogged) {
  // r1 and r2 both ask to be selected in one selector; r2 comes later and clears r1, so
  // selectedItems holds r2 alone. r3 names a selector that does not exist: it joins none and stays
  // selected, since no group is there to clear it.
  auto s = Load(R"({"selector": {"id": "sel"}},
                   {"radiobutton": {"id": "r1", "selector": "sel", "selected": true}},
                   {"radiobutton": {"id": "r2", "selector": "sel", "selected": true}},
                   {"radiobutton": {"id": "r3", "selector": "nowhere", "selected": true}})");
  auto* sel = s->Find<Selector>("sel");
  EXPECT_FALSE(s->FindRadioButton("r1")->selected);
  EXPECT_TRUE(s->FindRadioButton("r2")->selected);
  EXPECT_EQ(sel->members.size(), 2u);
  EXPECT_EQ(sel->selectedItems, (std::vector<Selectable*>{s->FindRadioButton("r2")}));
  EXPECT_EQ(s->FindRadioButton("r3")->selector, nullptr);
  EXPECT_TRUE(s->FindRadioButton("r3")->selected);
}

TEST_F(UiLayout, SelectableLayoutCoversItsImageAndLabel) {
  // The 5 x 5 in "bounds" gives way to the area that holds both parts: width = max(0 + 18, 24 +
  // 100) = 124, height = max(2 + 18, 22) = 22. The parts are placed relative to the checkbox, so
  // the image's top is 20 + 2 = 22 and its y is 400 - 22 - 18 = 360.
  auto s = Load(R"({"checkbox": {"id": "c", "bounds": [10, 20, 5, 5], "image_bounds": [0, 2, 18, 18],
                   "label": {"bounds": [24, 0, 100, 22], "color": [1,1,1,1], "size": 12}}})");
  Checkbox* c = s->FindCheckbox("c");
  EXPECT_EQ(c->width, 124.0f);
  EXPECT_EQ(c->height, 22.0f);
  EXPECT_EQ(c->imageBounds.x, 10.0f);
  EXPECT_EQ(c->imageBounds.y, 400.0f - 22.0f - 18.0f);
  EXPECT_EQ(c->label->x, 34.0f);
  EXPECT_EQ(c->label->y, 400.0f - 20.0f - 22.0f);
  EXPECT_EQ(c->y, 400.0f - 20.0f - 22.0f);
}

TEST_F(UiLayout, LinksFlipTheirImageBoxInsideTheirOwnHeight) {
  auto s = Load(R"({"link": {"id": "k", "bounds": [0, 0, 50, 20], "image_box": [2, 3, 8, 10], "url": "{Help}"}})");
  Link* k = s->FindLink("k");
  // The box stays relative to the link, so it flips against the link's height of 20, giving 7, not
  // against the frame's 400.
  EXPECT_EQ(k->imageBox.y, 20.0f - 3.0f - 10.0f);
  EXPECT_EQ(k->state, 1);
  k->Localize();
  EXPECT_EQ(k->url, "<Help>");
}

TEST_F(UiLayout, LocalizeResolvesKeysAndFaces) {
  auto s =
      Load(R"({"label": {"id": "a", "text": "{Title}"}}, {"label": {"id": "b", "text": "as written", "face": "Serif"}},
                   {"label": {"id": "c"}})");
  // This label has no text key, so Localize must not overwrite a text that code has set.
  s->FindLabel("c")->text = "set directly";
  s->Localize();
  EXPECT_EQ(s->FindLabel("a")->text, "<Title>");
  EXPECT_EQ(s->FindLabel("a")->face, DefaultFace());
  EXPECT_EQ(s->FindLabel("b")->text, "as written");
  EXPECT_EQ(s->FindLabel("b")->face, "Serif");
  EXPECT_EQ(s->FindLabel("c")->text, "set directly");
}

namespace {

std::string LanguageLayout(const std::string& panel) {
  return R"({"screen": [{"frame": {"bounds": [0, 0, 600, 400]}}, )" + panel + "]}";
}

// A bare member without outer braces, so it can be pasted into a panel object after a comma. Its
// width of 90 and height of 20 enter the grid sums below.
const char* kTemplate = R"("radiobutton": {"bounds": [0, 0, 90, 20], "image_bounds": [0, 0, 16, 16],
                            "label": {"bounds": [20, 0, 70, 20], "color": [1,1,1,1], "size": 12}})";

}  // namespace

TEST_F(UiLayout, LanguagePanelGrid) {
  std::vector<std::string> codes{"enUS", "deDE", "koKR", "frFR"};
  std::map<std::string, std::string> names{{"enUS", "English"}, {"deDE", "Deutsch"}, {"koKR", "Korean"}};
  auto s = LoadScreenFromText(
      "language",
      LanguageLayout(R"({"radiobuttonpanel": {"id": "panel", "bounds": [10, 50, 310, 200], "padding": [10, 5], )" +
                     std::string(kTemplate) + "}}"),
      codes, names);
  // columns = (10 + 310) / (90 + 10) = 3
  RadioButton* en = s->FindRadioButton("enUS");
  RadioButton* de = s->FindRadioButton("deDE");
  RadioButton* ko = s->FindRadioButton("koKR");
  RadioButton* fr = s->FindRadioButton("frFR");
  ASSERT_TRUE(en && de && ko && fr);
  // A column step is 90 + 10 = 100, giving x = 10, 110 and 210; the fourth button wraps to x = 10.
  // A row step is 20 + 5 = 25, so its top moves from 50 to 75.
  EXPECT_EQ(en->x, 10.0f);
  EXPECT_EQ(de->x, 110.0f);
  EXPECT_EQ(ko->x, 210.0f);
  EXPECT_EQ(fr->x, 10.0f);
  EXPECT_EQ(en->y, 400.0f - 50.0f - 20.0f);
  EXPECT_EQ(fr->y, 400.0f - 75.0f - 20.0f);
  EXPECT_EQ(en->label->textKey, "English");
  EXPECT_EQ(fr->label->textKey, "frFR");  // no display name
  EXPECT_EQ(ko->label->faceKey, "KoreanFace");
  EXPECT_EQ(en->label->faceKey, kBuiltinFace);
  EXPECT_EQ(en->value, "enUS");
  EXPECT_EQ(en->selector, &s->Find<RadioButtonPanel>("panel")->selector);
}

TEST_F(UiLayout, LanguageGridHasAtLeastOneColumn) {
  // The padding of -90 cancels the button width of 90, so the column formula's divisor is 0, and
  // its dividend is negative for both widths (-70 and -590). The result must still be one column.
  for (const std::string bounds : {"[10, 50, 20, 200]", "[10, 50, -500, 200]"}) {
    auto s = LoadScreenFromText("language",
                                LanguageLayout(R"({"radiobuttonpanel": {"id": "panel", "bounds": )" + bounds +
                                               R"(, "padding": [-90, 5], )" + std::string(kTemplate) + "}}"),
                                {"enUS", "deDE"}, {});
    EXPECT_EQ(s->FindRadioButton("enUS")->x, 10.0f) << bounds;
    EXPECT_EQ(s->FindRadioButton("deDE")->x, 10.0f) << bounds;  // one per row
    EXPECT_LT(s->FindRadioButton("deDE")->y, s->FindRadioButton("enUS")->y);
  }
}

TEST_F(UiLayout, LanguageLayoutWithoutPanelOrLabelTemplate) {
  // Without a panel the codes create nothing. With a panel but no template a button is still made,
  // though its label is null even when a display name was given.
  auto a = LoadScreenFromText("language", LanguageLayout(R"({"label": {"id": "x"}})"), {"enUS"}, {});
  EXPECT_EQ(a->FindLayer("enUS"), nullptr);
  auto b = LoadScreenFromText("language",
                              LanguageLayout(R"({"radiobuttonpanel": {"id": "panel", "bounds": [0,0,100,100]}})"),
                              {"enUS"}, {{"enUS", "English"}});
  ASSERT_NE(b->FindRadioButton("enUS"), nullptr);
  EXPECT_EQ(b->FindRadioButton("enUS")->label, nullptr);
}

TEST_F(UiLayout, ShippedLayoutsLoadWithTheElementsTheControllerNeeds) {
  struct Row {
    std::string screen;
    std::vector<std::string> ids;
  } rows[] = {
      {"bootstrap", {"bootstrap_text", "bootstrap_progress", "win_close_button", "win_minimize_button"}},
      {"error", {"error_link", "error_text"}},
      {"splash",
       {"install_logo", "install_header", "game_required_space_description", "uninstall_instructions_header",
        "uninstall_instructions_description", "uninstall_instructions_border", "crvn_install_location",
        "crvn_install_space", "install_form_error", "install_button", "crvn_shortcut_checkbox"}},
      {"install", {"install_logo", "install_header", "install_progress", "install_progress_text", "install_zone_text"}},
      {"interstitial", {"continue_button"}},
      {"language", {"panel", "enUS", "deDE"}},
  };
  for (const auto& row : rows) {
    std::ifstream in(std::string(KOB_RESOURCES_DIR) + "/screen." + row.screen + ".json");
    ASSERT_TRUE(in) << row.screen;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // All screens get the codes, but a language panel is what turns them into elements; the ids
    // "enUS" and "deDE" come from there.
    auto s = LoadScreenFromText(row.screen, text, {"enUS", "deDE"}, {{"enUS", "English"}, {"deDE", "Deutsch"}});
    EXPECT_EQ(s->Width(), 600.0f);
    for (const auto& id : row.ids) EXPECT_TRUE(s->HasElement(id)) << row.screen << " " << id;
  }
}
