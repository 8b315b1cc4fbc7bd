// Element looks through a recording drawing context, the mouse state
// machines of buttons and links, screen dispatch, selection, the image
// cache, and the binding of the controller's actions onto real elements.

#include <gtest/gtest.h>

#include "bootstrapper/tests/GuiFakes.h"
#include "core/Hash.h"
#include "ui/DrawContext.h"
#include "ui/Layout.h"
#include "ui/RecordingDrawContext.h"
#include "ui/Toolkit.h"

using namespace ui;

namespace {

// Fills in just the name and size, which is what the assertions compare; no pixels are needed
// because the drawing is recorded, not rendered.
PictureRef Pic(const std::string& name, int w, int h) {
  auto p = std::make_shared<Picture>();
  p->name = name;
  p->width = w;
  p->height = h;
  return p;
}

// Keeps the calls in drawing order, so an index also tells what lies on top: p[1] was painted over
// p[0]. The result is a copy and survives a later c.calls.clear().
std::vector<DrawCall> Pictures(const RecordingDrawContext& c) {
  std::vector<DrawCall> out;
  for (const auto& call : c.calls)
    if (call.type == DrawCall::Picture) out.push_back(call);
  return out;
}

std::vector<DrawCall> Texts(const RecordingDrawContext& c) {
  std::vector<DrawCall> out;
  for (const auto& call : c.calls)
    if (call.type == DrawCall::Text) out.push_back(call);
  return out;
}

// Shared bar for the progress tests; percent is a fraction from 0 to 1. The fill is percent * 190
// + 4, and the lead's right edge lies 10 beyond it, because leadBox starts at -30 and is 40 wide.
Progress MakeBar(double percent) {
  Progress bar;
  bar.x = 10;
  bar.y = 20;
  bar.width = 200;
  bar.height = 12;
  bar.barRange = {4, 2, 190, 0};
  bar.leadBox = {-30, 0, 40, 12};
  bar.imageEmpty = Pic("empty", 200, 12);
  bar.imageFull = Pic("full", 200, 12);
  bar.imageLead = Pic("lead", 40, 12);
  bar.percent = percent;
  return bar;
}

}  // namespace

// The fill formula would still give 4 at percent 0, so this pins that the full image and the lead
// are skipped altogether rather than drawn as a sliver.
TEST(UiDrawing, ProgressAtZeroShowsOnlyTheEmptyBar) {
  RecordingDrawContext c;
  Progress bar = MakeBar(0.0);
  bar.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].name, "empty");
  EXPECT_EQ(p[0].destination, (Rect{10, 20, 200, 12}));
}

TEST(UiDrawing, ProgressAtHalfRevealsTheFullImageAndPlacesTheLead) {
  RecordingDrawContext c;
  Progress bar = MakeBar(0.5);
  bar.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 3u);
  // Bar range width times percent, plus the range's x offset. The lead then ends at 99 - 30 + 40 =
  // 109 from the bar's left edge, far enough in to need no clipping.
  float fill = 0.5f * 190 + 4;  // 99
  EXPECT_EQ(p[1].name, "full");
  EXPECT_EQ(p[1].destination, (Rect{10, 20, fill, 12}));
  EXPECT_EQ(p[1].source, (Rect{0, 0, fill, 12}));  // revealed, not stretched
  EXPECT_EQ(p[2].name, "lead");
  // The lead's right edge sits at fill + leadBox x + leadBox width.
  EXPECT_FLOAT_EQ(p[2].destination.x - 10 + p[2].destination.width, fill - 30 + 40);
  // The vertical position adds up the bar's y, the lead box's y and the bar range's y, here 22.
  EXPECT_FLOAT_EQ(p[2].destination.y, 20 + 0 + 2);
  // The source is aligned to the right end of the lead image, so a shortened lead loses its left
  // part and keeps its tip.
  EXPECT_FLOAT_EQ(p[2].source.x, 40 - p[2].source.width);
}

TEST(UiDrawing, ProgressLeadIsClippedAtTheBarStart) {
  RecordingDrawContext c;
  Progress bar = MakeBar(0.05);  // fill 13.5: lead would start before the bar
  bar.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_FLOAT_EQ(p[2].destination.x, 10 + 4);  // starts at barRange x
  // The lead ends at 13.5 - 30 + 40 = 23.5 and unclipped would start at -16.5. Starting at 4
  // instead leaves 19.5 visible, taken from source x 20.5.
  float shown = -30 + 40 + 13.5f - 4;
  EXPECT_FLOAT_EQ(p[2].destination.width, shown);
  EXPECT_FLOAT_EQ(p[2].source.x, 40 - shown);
}

TEST(UiDrawing, ProgressLeadWithoutWidthIsNotDrawn) {
  RecordingDrawContext c;
  Progress bar = MakeBar(0.01);
  // The fill is 0.01 * 190 + 4 = 5.9, so the lead would end at 5.9 - 50 + 10 = -34.1. That is left
  // of the start at 4 and leaves a negative width, while the full image is still drawn.
  bar.leadBox = {-50, 0, 10, 12};  // the lead would end before the bar starts
  bar.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].name, "full");
}

TEST(UiDrawing, ProgressAtOneShowsTheFullBarCappedAndNoLead) {
  RecordingDrawContext c;
  Progress bar = MakeBar(1.0);
  // The fill comes to 250 + 4 = 254, which must be cut to the element's 200 so that the bar does
  // not paint outside its bounds.
  bar.barRange = {4, 2, 250, 0};  // wider than the element
  bar.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].destination.width, 200.0f);
}

TEST(UiDrawing, StatusAlternateLookDrawsTheIconAndMovesTheText) {
  RecordingDrawContext c;
  Status s;
  s.x = 40;
  s.y = 100;
  s.width = 300;
  s.height = 20;
  s.text = "folder";
  s.color = {1, 1, 1, 1};
  s.altColor = {1, 0, 0, 1};
  s.image = Pic("warn", 16, 16);
  s.imageBox = {99, 2, 16, 16};
  s.Draw(c);
  ASSERT_EQ(Texts(c).size(), 1u);
  EXPECT_EQ(Texts(c)[0].destination, (Rect{40, 100, 300, 20}));
  EXPECT_EQ(Texts(c)[0].attributes.color, s.color);
  // The context keeps collecting calls, so it is emptied before the second look is counted.
  c.calls.clear();
  s.alternate = true;
  s.Draw(c);
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].destination, (Rect{40, 102, 16, 16}));  // imageBox x is not used
  EXPECT_EQ(p[0].source, (Rect{0, 0, 16, 16}));
  auto t = Texts(c);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].destination.x, 60.0f);  // 16 + 4 points to the right
  // The width shrinks by the same 20 points the text moved, so its right edge stays at 340.
  EXPECT_EQ(t[0].destination.width, 280.0f);
  EXPECT_EQ(t[0].attributes.color, s.altColor);
}

TEST(UiDrawing, CentredTextWithTrailingImage) {
  RecordingDrawContext c;
  Color white{1, 1, 1, 0.5f};
  // 10 bytes at size 12: 60 wide.  Centred in 200: the text ends at (60 + 200) / 2 = 130.
  DrawTextWithImage(c, "0123456789", "F", 12, white, {10, 0, 200, 20}, {false, true}, Pic("arrow", 8, 8), {3, 4, 8, 8});
  auto p = Pictures(c);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].destination, (Rect{10 + 3 + 130, 4, 8, 8}));
  // The image takes its opacity from the alpha of the text colour, so text and arrow fade
  // together.
  EXPECT_EQ(p[0].opacity, 0.5f);
  c.calls.clear();
  // Without the centring flag the text starts at the left of the rect and ends at 60, which puts
  // the image at 10 + 3 + 60 = 73.
  DrawTextWithImage(c, "0123456789", "F", 12, white, {10, 0, 200, 20}, {}, Pic("arrow", 8, 8), {3, 4, 8, 8});
  EXPECT_EQ(Pictures(c)[0].destination.x, 10 + 3 + 60.0f);
}

TEST(UiDrawing, VerticalCentringAndParagraphStyles) {
  RecordingDrawContext c;
  DrawText(c, "abc", "F", 10, Color{}, {0, 100, 50, 40}, {true, true, true}, false);
  auto t = Texts(c);
  ASSERT_EQ(t.size(), 1u);
  // (40 - (8 - -2)) / 2 = 15 above the rect's bottom; height the measured 10.
  EXPECT_EQ(t[0].destination, (Rect{0, 115, 50, 10}));
  EXPECT_EQ(t[0].attributes.paragraph, (ParagraphStyle{LineBreak::Clip, Align::Center}));
  // The fourth flag joined with the first selects middle truncation, where the first without it
  // gave Clip in the call above.
  EXPECT_EQ(MakeParagraphStyle({true, false, false, true}).lineBreak, LineBreak::TruncateMiddle);
  EXPECT_EQ(MakeParagraphStyle({}).lineBreak, LineBreak::WordWrap);
  // The third flag alone leaves the paragraph style at its default; vertical centring shows up in
  // the destination rect instead.
  EXPECT_EQ(MakeParagraphStyle({false, false, true}), ParagraphStyle{});
}

// A link rests in state 1, is pressed in 2 and hovered in 4. The visited colour applies at rest
// only: the rows with visited set in states 2 and 4 still expect the down and highlight colours.
TEST(UiDrawing, LinkColoursByState) {
  Link link;
  link.color = {1, 0, 0, 1};
  link.hilightColor = {0, 1, 0, 1};
  link.downColor = {0, 0, 1, 1};
  link.visitedColor = {1, 1, 0, 1};
  struct Row {
    int32_t state;
    bool visited;
    Color expected;
  } rows[] = {
      {1, false, link.color},    {1, true, link.visitedColor},  {4, true, link.hilightColor},
      {2, true, link.downColor}, {4, false, link.hilightColor},
  };
  for (const auto& row : rows) {
    link.state = row.state;
    link.visited = row.visited;
    link.text = "x";
    RecordingDrawContext c;
    link.Draw(c);
    ASSERT_EQ(Texts(c).size(), 1u);
    // The streamed values name the failing row, for example 41 for state 4 with visited set.
    EXPECT_EQ(Texts(c)[0].attributes.color, row.expected) << row.state << row.visited;
  }
}

// Button states are 8 for hover, 4 for down, 2 for up and 1 for disabled, so the numbers do not
// mean the same as a link's. An unknown value such as 99 falls back to the disabled look, and the
// text is centred in each row.
TEST(UiDrawing, ButtonLookByState) {
  Button b;
  b.width = 100;
  b.height = 30;
  b.text = "Go";
  b.imageUp = Pic("up", 1, 1);
  b.imageDown = Pic("down", 1, 1);
  b.imageHover = Pic("hover", 1, 1);
  b.imageDisabled = Pic("disabled", 1, 1);
  b.textColorUp = {1, 0, 0, 1};
  b.textColorDown = {0, 1, 0, 1};
  b.textColorHover = {0, 0, 1, 1};
  b.textColorDisabled = {0.5f, 0.5f, 0.5f, 1};
  struct Row {
    int32_t state;
    std::string image;
    Color color;
  } rows[] = {{8, "hover", b.textColorHover},
              {4, "down", b.textColorDown},
              {2, "up", b.textColorUp},
              {1, "disabled", b.textColorDisabled},
              {99, "disabled", b.textColorDisabled}};
  for (const auto& row : rows) {
    b.state = row.state;
    RecordingDrawContext c;
    b.Draw(c);
    ASSERT_EQ(Pictures(c).size(), 1u);
    EXPECT_EQ(Pictures(c)[0].name, row.image);
    ASSERT_EQ(Texts(c).size(), 1u);
    EXPECT_EQ(Texts(c)[0].attributes.color, row.color);
    EXPECT_EQ(Texts(c)[0].attributes.paragraph.align, Align::Center);
  }
}

// The background is drawn whether or not the box is selected, and the selected image is added
// after it, so it appears on top. The label needs no selection state of its own to be drawn.
TEST(UiDrawing, SelectableDrawsItsImagesAndLabel) {
  Checkbox box;
  box.imageBounds = {1, 2, 16, 16};
  box.imageBackground = Pic("bg", 16, 16);
  box.imageSelected = Pic("sel", 16, 16);
  box.label = std::make_unique<Label>();
  box.label->text = "Shortcut";
  RecordingDrawContext c;
  box.Draw(c);
  EXPECT_EQ(Pictures(c).size(), 1u);
  box.SetSelected(true);
  c.calls.clear();
  box.Draw(c);
  ASSERT_EQ(Pictures(c).size(), 2u);
  EXPECT_EQ(Pictures(c)[1].name, "sel");
  EXPECT_EQ(Texts(c).size(), 1u);
}

// --- Input ---

namespace {

// Screen shared by the input tests. The frame comes first and covers the whole area, so the other
// elements lie above it. Nothing else reaches beyond x 220, so points such as (280, 180) hit the
// frame alone. The button "off" has no state and loads disabled. Tests take most positions from
// the loaded elements instead of repeating the bounds.
std::unique_ptr<Screen> InputScreen() {
  return LoadScreenFromText("input", R"({"screen": [
    {"frame": {"id": "frame", "bounds": [0, 0, 300, 200], "box": [0, 0, 300, 200]}},
    {"button": {"id": "b", "bounds": [10, 10, 100, 30], "state": 2}},
    {"button": {"id": "off", "bounds": [10, 50, 100, 30]}},
    {"link": {"id": "k", "bounds": [10, 90, 100, 20]}},
    {"selector": {"id": "one"}},
    {"radiobutton": {"id": "r1", "bounds": [150, 10, 20, 20], "selector": "one", "value": "a"}},
    {"radiobutton": {"id": "r2", "bounds": [150, 40, 20, 20], "selector": "one", "value": "b"}},
    {"selector": {"id": "many", "multiselect": true}},
    {"checkbox": {"id": "c1", "bounds": [200, 10, 20, 20], "selector": "many"}},
    {"checkbox": {"id": "c2", "bounds": [200, 40, 20, 20], "selector": "many"}},
    {"checkbox": {"id": "c3", "bounds": [200, 70, 20, 20], "selector": "many"}}
  ]})");
}

// The centre of an element, in window coordinates.
void Click(Screen& s, const std::string& id) {
  // The id must exist, since the result is used unchecked. Press and release share one point and
  // no enter event is sent, so a click has to work without a preceding hover.
  Layer* e = s.FindLayer(id);
  s.OnMouseDown(e->x + e->width / 2, e->y + e->height / 2);
  s.OnMouseUp(e->x + e->width / 2, e->y + e->height / 2);
}

}  // namespace

// Walks the button through 2, 8, 4, 8 and back to 2. A release inside returns to hover, not to up,
// because the pointer is still over the button; only the exit brings it back to 2.
TEST(UiInput, ButtonStateMachine) {
  auto s = InputScreen();
  Button* b = s->FindButton("b");
  int actions = 0;
  b->onAction = [&](Button&) { ++actions; };
  float cx = b->x + 5, cy = b->y + 5;
  s->OnMouseEnter(cx, cy);
  EXPECT_EQ(b->state, 8);
  s->OnMouseDown(cx, cy);
  EXPECT_EQ(b->state, 4);
  s->OnMouseUp(cx, cy);
  EXPECT_EQ(b->state, 8);
  EXPECT_EQ(actions, 1);
  s->OnMouseExit(cx, cy);
  EXPECT_EQ(b->state, 2);
  // Press, then release outside: up, no action.
  s->OnMouseDown(cx, cy);
  // This point lies over the frame, yet the button must learn of the release, or it would stay in
  // the down state.
  s->OnMouseUp(290, 190);
  EXPECT_EQ(b->state, 2);
  EXPECT_EQ(actions, 1);
}

// The button starts in state 1 because the layout gives it none. A full enter, press, release and
// exit must neither change that state nor run the action, even though a handler is attached.
TEST(UiInput, DisabledButtonIgnoresEverything) {
  auto s = InputScreen();
  Button* off = s->FindButton("off");
  int actions = 0;
  off->onAction = [&](Button&) { ++actions; };
  float cx = off->x + 5, cy = off->y + 5;
  s->OnMouseEnter(cx, cy);
  s->OnMouseDown(cx, cy);
  s->OnMouseUp(cx, cy);
  s->OnMouseExit(cx, cy);
  EXPECT_EQ(off->state, 1);
  EXPECT_EQ(actions, 0);
}

// Follows the same path as the button but with the link's own numbers: 1, 4, 2, 4 and 1 again.
TEST(UiInput, LinkStateMachineAndClick) {
  auto s = InputScreen();
  Link* k = s->FindLink("k");
  int clicks = 0;
  k->onClick = [&](Link&) { ++clicks; };
  float cx = k->x + 5, cy = k->y + 5;
  s->OnMouseEnter(cx, cy);
  EXPECT_EQ(k->state, 4);
  s->OnMouseDown(cx, cy);
  EXPECT_EQ(k->state, 2);
  s->OnMouseUp(cx, cy);
  EXPECT_EQ(k->state, 4);
  s->OnMouseExit(cx, cy);
  EXPECT_EQ(k->state, 1);
  EXPECT_EQ(clicks, 1);
  // Clicking does not mark the link visited by itself, so the resting colour stays unchanged until
  // something else sets the flag.
  EXPECT_FALSE(k->visited);
}

TEST(UiInput, FrameDragsAndTopmostHitWins) {
  auto s = InputScreen();
  auto* frame = dynamic_cast<Frame*>(s->FindLayer("frame"));
  std::vector<std::pair<float, float>> drags;
  frame->onDrag = [&](float x, float y) { drags.push_back({x, y}); };
  s->OnMouseDown(280, 180);
  // The press records its element, and the following drag goes to that element. The release at the
  // end is not reported as another drag, which is why a single entry is expected.
  EXPECT_EQ(s->pressed, frame);
  s->OnMouseDragged(285, 170);
  s->OnMouseUp(285, 170);
  EXPECT_EQ(drags.size(), 1u);
  // The frame covers this point too, but the button comes later in the layout and therefore wins.
  EXPECT_EQ(s->TopmostHit(15, s->FindLayer("b")->y + 1), s->FindLayer("b"));
  // Hidden elements are passed over by the hit test, so the same point now falls through to the
  // frame.
  s->FindLayer("b")->visible = false;
  EXPECT_EQ(s->TopmostHit(15, s->FindLayer("b")->y + 1), frame);
}

TEST(UiInput, SingleChoiceSelectorMovesTheSelection) {
  auto s = InputScreen();
  auto* sel = s->Find<Selector>("one");
  std::vector<std::string> changes;
  // The handler reads the flag at the time of the call, so "+" and "-" also prove that the
  // selection has already changed when the selector reports it.
  sel->onChange = [&](Selectable& item) { changes.push_back(item.id + (item.selected ? "+" : "-")); };
  Click(*s, "r1");
  Click(*s, "r2");
  EXPECT_TRUE(s->FindRadioButton("r2")->selected);
  EXPECT_FALSE(s->FindRadioButton("r1")->selected);
  // The old item is reported as deselected before the new one is reported as selected, so a
  // handler sees two calls when the choice moves and one for the first choice.
  EXPECT_EQ(changes, (std::vector<std::string>{"r1+", "r1-", "r2+"}));
  Click(*s, "r2");  // a second click does not deselect
  EXPECT_TRUE(s->FindRadioButton("r2")->selected);
  EXPECT_EQ(changes.size(), 3u);
}

// The list follows the order of the clicks, not of the layout: c2, c1, c3. Unlike in the
// single-choice selector, a second click removes the item, and the rest keep their order.
TEST(UiInput, MultipleChoiceSelectorKeepsClickOrder) {
  auto s = InputScreen();
  auto* sel = s->Find<Selector>("many");
  Click(*s, "c2");
  Click(*s, "c1");
  Click(*s, "c3");
  EXPECT_EQ(sel->selectedItems,
            (std::vector<Selectable*>{s->FindCheckbox("c2"), s->FindCheckbox("c1"), s->FindCheckbox("c3")}));
  Click(*s, "c1");
  EXPECT_EQ(sel->selectedItems, (std::vector<Selectable*>{s->FindCheckbox("c2"), s->FindCheckbox("c3")}));
}

// The item belongs to no selector here, so selection and recolouring must work on the item alone.
// Deselecting has to bring back the label's authored colour, which the selected colour replaced.
TEST(UiInput, ListItemsRecolourTheirLabel) {
  auto s = LoadScreenFromText("li", R"({"screen": [{"frame": {"bounds": [0,0,100,100]}},
      {"listitem": {"id": "i", "bounds": [0,0,50,20], "selected_color": [0,1,0,1],
                    "label": {"bounds": [0,0,50,20], "color": [1,0,0,1], "size": 10}}}]})");
  auto* item = s->Find<ListItem>("i");
  item->Activate();
  EXPECT_EQ(item->label->color, (Color{0, 1, 0, 1}));
  item->SetSelected(false);
  EXPECT_EQ(item->label->color, (Color{1, 0, 0, 1}));
}

TEST(UiImageCache, LoadsEachNameOnceAndRemembersMissingImages) {
  int loads = 0;
  Resources r;
  // An empty path stands for an image that cannot be found.
  r.resourcePath = [](const std::string& name) { return name == "missing.png" ? std::string() : "/x/" + name; };
  r.loadPicture = [&](const std::string& name, const std::string&) {
    ++loads;
    return Pic(name, 4, 4);
  };
  SetResources(r);
  // The cache is shared by the whole process, so entries left by earlier tests must go before
  // loads are counted.
  ClearImageCache();
  auto a = GetImage("a.png");
  auto b = GetImage("a.png");
  // Compares the shared pointers, so both calls must return the same picture object and not just
  // an equal one.
  EXPECT_EQ(a, b);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(GetImage("missing.png"), nullptr);
  EXPECT_EQ(GetImage("missing.png"), nullptr);
  // One attempt for a.png and one for missing.png, although each was requested twice: a failure is
  // cached just like a picture.
  EXPECT_EQ(ImageLoadCount(), 2);
  // The installed loader refers to the local counter, so it must be removed before this test
  // returns and the counter goes out of scope.
  SetResources({});
  ClearImageCache();
}

// --- The controller's actions on real elements ---

TEST(UiBinding, EveryActionOfTheTableFillsItsSlotOnRealElements) {
  // Both resolvers return the key itself, so the layout loads without string tables or asset
  // files.
  SetTextResolver([](const std::string& k) { return k; });
  SetAssetResolver([](const std::string& k) { return k; });
  guitest::Rig rig;
  std::string layout = R"({"screen": [
    {"frame": {"id": "frame", "bounds": [0, 0, 300, 200], "box": [0, 0, 300, 200], "action": "drag"}},
    {"button": {"id": "install", "bounds": [0, 0, 10, 10], "state": 2, "action": "install"}},
    {"button": {"id": "min", "bounds": [0, 0, 10, 10], "state": 2, "action": "minimize"}},
    {"button": {"id": "close", "bounds": [0, 0, 10, 10], "state": 2, "action": "exit"}},
    {"button": {"id": "continue", "bounds": [0, 0, 10, 10], "state": 2, "action": "continue_install"}},
    {"button": {"id": "confirm", "bounds": [0, 0, 10, 10], "state": 2, "action": "selected_language"}},
    {"link": {"id": "choose", "action": "choose_install_folder"}},
    {"link": {"id": "learn", "action": "link_learn_more"}},
    {"link": {"id": "error_link", "action": "click_error_link"}},
    {"selector": {"id": "langs", "action": "change_language"}},
    {"radiobutton": {"id": "deDE", "selector": "langs", "value": "deDE"}},
    {"label": {"id": "wrong", "action": "install"}},
    {"button": {"id": "nothing", "state": 2, "action": "no_such_action"}}
  ]})";
  // Each screen name gets the same layout. The lambda holds that text by reference, so it has to
  // be declared before the controller and outlive it.
  guitest::RecordingController gui(rig, [&](const std::string& name) -> std::unique_ptr<Bootstrapper::GuiScreen> {
    return LoadScreenFromText(name, layout);
  });
  auto* s = dynamic_cast<Screen*>(gui.GetScreen("splash"));
  ASSERT_NE(s, nullptr);
  // An unknown action name leaves the slot empty instead of failing the load, and so does not stop
  // the screen from appearing.
  EXPECT_FALSE(s->FindButton("nothing")->onAction);
  // Handlers are called directly rather than through mouse events, because the buttons share the
  // same bounds and a click could reach only the topmost.
  s->FindButton("install")->onAction(*s->FindButton("install"));
  EXPECT_EQ(rig.driver->finished, 1);
  s->FindButton("min")->onAction(*s->FindButton("min"));
  EXPECT_EQ(gui.calls.back(), "ToggleMiniaturize");
  s->FindButton("close")->onAction(*s->FindButton("close"));
  EXPECT_EQ(gui.calls.back(), "CloseWindow");
  s->FindButton("continue")->onAction(*s->FindButton("continue"));
  EXPECT_TRUE(gui.interstitialDone);
  dynamic_cast<Frame*>(s->FindLayer("frame"))->onDrag(1, 2);
  EXPECT_EQ(gui.calls.back(), "DragWindow");
  s->FindLink("choose")->onClick(*s->FindLink("choose"));
  // Searching backwards from position 0 tests for a prefix, so whatever the recorded call holds
  // after the name does not matter.
  EXPECT_EQ(gui.calls.back().rfind("ChooseFolder", 0), 0u);
  s->FindLink("learn")->onClick(*s->FindLink("learn"));
  EXPECT_EQ(rig.services->urls.back(), "https://redirect.test/App/enUS/setup/app");
  s->FindLink("error_link")->onClick(*s->FindLink("error_link"));
  EXPECT_EQ(rig.services->reports.back(), "error 1  []");
  s->FindRadioButton("deDE")->Activate();  // the selector's change handler previews the language
  EXPECT_EQ(rig.services->locale, "deDE");
  // Confirming acts on the language chosen in the step before, so the order counts: it notifies
  // the driver and then leaves deDE as the last stored preference.
  s->FindButton("confirm")->onAction(*s->FindButton("confirm"));
  EXPECT_EQ(rig.driver->localeSelected, 1);
  EXPECT_EQ(rig.services->preferences.back(), "Launcher/Locale=deDE");
}
