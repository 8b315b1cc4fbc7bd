/*
 * Builds a Screen from a JSON layout and returns it with its y coordinates flipped. LoadScreen
 * fetches the text, LoadScreenFromText parses it, Screen::Build makes the elements through the
 * kElementKinds table and then links them to their selectors, and Finish fills the language panel
 * and flips the result. The flip has to come last, because the panel's buttons are placed in
 * top-left coordinates like those in the layout. The small readers leave a field as it was when
 * its attribute is missing, so the defaults of the element types stand.
 */
#include "ui/Layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/Elements.h"
#include "json/Reader.h"
#include "log/Message.h"
#include "ui/Toolkit.h"

namespace ui {

namespace {

crvn::log::Source& Log() { return crvn::log::MainSource(); }

// NaN has no place in the clamp's ordering, so it becomes 0 first. The clamp runs on the double,
// before narrowing, because a value such as 1e300 does not fit a float; it ends up as 100000.
float ClampCoordinate(double value) {
  if (std::isnan(value)) return 0.0f;
  return static_cast<float>(
      std::clamp(value, -static_cast<double>(kMaxLayoutCoordinate), static_cast<double>(kMaxLayoutCoordinate)));
}

float ClampUnit(double value) {
  if (std::isnan(value)) return 0.0f;
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

void ReadString(const json::Object& o, const char* name, std::string& out) {
  if (auto* s = json::FindAs<json::String>(o, name)) out = s->Value();
}

void ReadBool(const json::Object& o, const char* name, bool& out) {
  if (auto* b = json::FindAs<json::Boolean>(o, name)) out = b->Value();
}

void ReadFloat(const json::Object& o, const char* name, float& out) {
  if (auto* n = json::FindAs<json::Number>(o, name)) out = ClampCoordinate(n->Value());
}

void ReadState(const json::Object& o, const char* name, int32_t& out) {
  if (auto* n = json::FindAs<json::Number>(o, name)) {
    double v = n->Value();
    if (std::isnan(v)) v = 0;
    // Converting a double outside the range of int32_t is undefined, so the value is limited
    // first; the cast then drops the fraction, 2.7 becoming 2.
    v = std::clamp(v, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max()));
    out = static_cast<int32_t>(v);
  }
}

// The numbers of an array attribute, at most `limit` of them; entries that
// are not numbers are skipped.  False when the attribute is not an array.
bool ReadNumbers(const json::Object& o, const char* name, size_t limit, std::vector<double>& out) {
  out.clear();
  auto* array = json::FindAs<json::Array>(o, name);
  if (!array) return false;
  for (const auto& element : *array) {
    // The limit counts numbers taken, not entries seen, and a skipped entry leaves no gap: [10,
    // "x", 20] yields 10 and 20, so in a bounds list the 20 lands in y.
    if (out.size() >= limit) break;
    if (auto* n = json::As<json::Number>(element)) out.push_back(n->Value());
  }
  return true;
}

// "bounds"-like lists: each number present sets the next field.
void ReadNumberList(const json::Object& o, const char* name, float& a, float& b, float& c, float& d) {
  std::vector<double> numbers;
  if (!ReadNumbers(o, name, 4, numbers)) return;
  float* fields[4] = {&a, &b, &c, &d};
  for (size_t i = 0; i < numbers.size(); ++i) *fields[i] = ClampCoordinate(numbers[i]);
}

// Colours, rects and pairs need all their numbers; a short array is skipped.
void ReadColor(const json::Object& o, const char* name, Color& out) {
  std::vector<double> n;
  if (!ReadNumbers(o, name, 4, n) || n.size() < 4) return;
  out = {ClampUnit(n[0]), ClampUnit(n[1]), ClampUnit(n[2]), ClampUnit(n[3])};
}

void ReadRect(const json::Object& o, const char* name, Rect& out) {
  std::vector<double> n;
  if (!ReadNumbers(o, name, 4, n) || n.size() < 4) return;
  out = {ClampCoordinate(n[0]), ClampCoordinate(n[1]), ClampCoordinate(n[2]), ClampCoordinate(n[3])};
}

void ReadPair(const json::Object& o, const char* name, float& first, float& second) {
  std::vector<double> n;
  if (!ReadNumbers(o, name, 2, n) || n.size() < 2) return;
  first = ClampCoordinate(n[0]);
  second = ClampCoordinate(n[1]);
}

// Appends to `out` without clearing it; entries that are not booleans are left out, and the ones
// after them move up an index.
void ReadBoolList(const json::Object& o, const char* name, std::vector<bool>& out) {
  auto* array = json::FindAs<json::Array>(o, name);
  if (!array) return;
  for (const auto& element : *array)
    if (auto* b = json::As<json::Boolean>(element)) out.push_back(b->Value());
}

void ReadImage(const json::Object& o, const char* name, PictureRef& out) {
  std::string imageName;
  ReadString(o, name, imageName);
  if (imageName.empty()) return;
  // A missing or empty name returns above, so it neither asks the resolver nor enters the image
  // cache. An image that cannot be loaded sets `out` to null.
  out = GetImage(ResolveAssetName(imageName));
}

// An object attribute: null when missing; "Bad cast" when of another kind.
const json::Object* ReadObject(const json::Object& o, const char* name) {
  auto m = o.Find(name);
  if (m == o.End()) return nullptr;
  return &m->element.CastTo<json::Object>();
}

void ReadCommon(const json::Object& o, Layer& layer) {
  ReadNumberList(o, "bounds", layer.x, layer.y, layer.width, layer.height);
  ReadString(o, "id", layer.id);
  ReadString(o, "action", layer.action);
  ReadBool(o, "visible", layer.visible);
}

void ReadLabelAttributes(const json::Object& o, Label& label) {
  ReadString(o, "text", label.textKey);
  ReadColor(o, "color", label.color);
  ReadString(o, "face", label.faceKey);
  ReadFloat(o, "size", label.size);
  if (label.size < 0) label.size = 0;
  ReadBoolList(o, "layout", label.layout);
}

void ReadSelectableAttributes(const json::Object& o, Selectable& item) {
  if (const json::Object* labelObject = ReadObject(o, "label")) {
    item.label = std::make_unique<Label>();
    ReadCommon(*labelObject, *item.label);
    ReadLabelAttributes(*labelObject, *item.label);
  }
  ReadNumberList(o, "image_bounds", item.imageBounds.x, item.imageBounds.y, item.imageBounds.width,
                 item.imageBounds.height);
  item.UpdateLayout();
  ReadImage(o, "image_bg", item.imageBackground);
  ReadImage(o, "image_selected", item.imageSelected);
  bool selected = false;
  ReadBool(o, "selected", selected);
  ReadString(o, "selector", item.selectorId);
  ReadString(o, "value", item.value);
  // The selection is applied once label, images and value are in place. Build links the selector
  // named by selectorId later, when all elements exist.
  item.SetSelected(selected);
}

// One reader per element kind: it makes the element and reads the
// attributes its kind has.  Layout.md lists them.

// An element of type T with the attributes every element has.
template <typename T>
std::unique_ptr<T> Made(const json::Object& o) {
  auto element = std::make_unique<T>();
  ReadCommon(o, *element);
  return element;
}

std::unique_ptr<Layer> ReadLayer(const json::Object& o) { return Made<Layer>(o); }

std::unique_ptr<Layer> ReadFrame(const json::Object& o) {
  auto frame = Made<Frame>(o);
  ReadImage(o, "asset", frame->image);
  ReadNumberList(o, "box", frame->hitBox.x, frame->hitBox.y, frame->hitBox.width, frame->hitBox.height);
  return frame;
}

std::unique_ptr<Layer> ReadImageElement(const json::Object& o) {
  auto image = Made<Image>(o);
  ReadImage(o, "asset", image->image);
  return image;
}

std::unique_ptr<Layer> ReadLabel(const json::Object& o) {
  auto label = Made<Label>(o);
  ReadLabelAttributes(o, *label);
  return label;
}

std::unique_ptr<Layer> ReadStatus(const json::Object& o) {
  auto status = Made<Status>(o);
  ReadLabelAttributes(o, *status);
  ReadColor(o, "alt_color", status->altColor);
  ReadImage(o, "image", status->image);
  ReadRect(o, "image_box", status->imageBox);
  return status;
}

std::unique_ptr<Layer> ReadLink(const json::Object& o) {
  auto link = Made<Link>(o);
  ReadLabelAttributes(o, *link);
  // The plain colour is the default of the three others, so this comes after ReadLabelAttributes
  // has read it and before the reads that may replace it.
  link->hilightColor = link->downColor = link->visitedColor = link->color;
  ReadColor(o, "hilight_color", link->hilightColor);
  ReadColor(o, "down_color", link->downColor);
  ReadColor(o, "visited_color", link->visitedColor);
  ReadState(o, "state", link->state);
  ReadBool(o, "visited", link->visited);
  ReadImage(o, "image", link->image);
  ReadRect(o, "image_box", link->imageBox);
  ReadString(o, "url", link->urlKey);
  return link;
}

std::unique_ptr<Layer> ReadButton(const json::Object& o) {
  auto button = Made<Button>(o);
  ReadImage(o, "image_disabled", button->imageDisabled);
  ReadImage(o, "image_up", button->imageUp);
  ReadImage(o, "image_down", button->imageDown);
  ReadImage(o, "image_hover", button->imageHover);
  ReadState(o, "state", button->state);
  ReadString(o, "text", button->textKey);
  ReadString(o, "face", button->faceKey);
  ReadFloat(o, "size", button->size);
  ReadColor(o, "text_color_disabled", button->textColorDisabled);
  ReadColor(o, "text_color_up", button->textColorUp);
  ReadColor(o, "text_color_down", button->textColorDown);
  ReadColor(o, "text_color_hover", button->textColorHover);
  return button;
}

std::unique_ptr<Layer> ReadProgress(const json::Object& o) {
  auto progress = Made<Progress>(o);
  ReadImage(o, "image_progress_empty", progress->imageEmpty);
  ReadImage(o, "image_progress_full", progress->imageFull);
  ReadImage(o, "image_progress_lead", progress->imageLead);
  // percent is a fraction from 0 to 1: a layout that writes 50 gets a full bar.
  if (auto* n = json::FindAs<json::Number>(o, "percent")) progress->percent = ClampUnit(n->Value());
  ReadRect(o, "lead_box", progress->leadBox);
  ReadRect(o, "bar_range", progress->barRange);
  return progress;
}

std::unique_ptr<Layer> ReadCheckbox(const json::Object& o) {
  auto box = Made<Checkbox>(o);
  ReadSelectableAttributes(o, *box);
  bool checked = false;
  ReadBool(o, "checked", checked);
  // Comes after the "selected" attribute has been applied and overrides it: without "checked" the
  // box is passed false here, even if "selected" was true.
  box->SetSelected(checked);
  return box;
}

std::unique_ptr<Layer> ReadRadioButton(const json::Object& o) {
  auto radio = Made<RadioButton>(o);
  ReadSelectableAttributes(o, *radio);
  return radio;
}

std::unique_ptr<Layer> ReadListItem(const json::Object& o) {
  auto item = Made<ListItem>(o);
  ReadSelectableAttributes(o, *item);
  // The order builds the defaults: the normal colour comes from the label if there is one, the
  // selected colour starts as the normal one, and then the layout may replace it.
  if (item->label) item->normalColor = item->label->color;
  item->selectedColor = item->normalColor;
  ReadColor(o, "selected_color", item->selectedColor);
  return item;
}

std::unique_ptr<Layer> ReadRadioButtonPanel(const json::Object& o) {
  auto panel = Made<RadioButtonPanel>(o);
  ReadPair(o, "padding", panel->paddingX, panel->paddingY);
  // The template stays JSON and is not made into a button, so that Populate can read a fresh
  // button from it for each language code. buttonTemplate must already point to an object.
  if (const json::Object* templ = ReadObject(o, "radiobutton")) *panel->buttonTemplate = *templ;
  return panel;
}

std::unique_ptr<Layer> ReadSelector(const json::Object& o) {
  auto selector = Made<Selector>(o);
  ReadBool(o, "multiselect", selector->multiselect);
  return selector;
}

// The element kinds a layout may name, each with its reader.
struct ElementKind {
  const char* name;
  std::unique_ptr<Layer> (*read)(const json::Object&);
};

// Names are compared exactly, case included. A new element kind needs its reader entered here, or
// Build passes over its entries.
constexpr ElementKind kElementKinds[] = {
    {"layer", ReadLayer},        {"frame", ReadFrame},
    {"image", ReadImageElement}, {"label", ReadLabel},
    {"status", ReadStatus},      {"link", ReadLink},
    {"button", ReadButton},      {"progress", ReadProgress},
    {"checkbox", ReadCheckbox},  {"radiobutton", ReadRadioButton},
    {"listitem", ReadListItem},  {"radiobuttonpanel", ReadRadioButtonPanel},
    {"selector", ReadSelector},
};

// The element of a layout entry; null for a kind the toolkit does not know.
std::unique_ptr<Layer> CreateElement(const std::string& kind, const json::Object& o) {
  for (const ElementKind& known : kElementKinds)
    if (kind == known.name) return known.read(o);
  return nullptr;
}

// Mirrors the y coordinates within the height of the first element. Elements appended after this
// call would keep top-left coordinates. The first element's own position is left alone and just
// its hit box is mirrored, if it is a Frame: in a height of 300 a box at 20, 30 high, moves to 300
// - 20 - 30 = 250.
void FlipScreen(Screen& screen) {
  if (screen.elements.empty()) return;
  Layer& first = *screen.elements.front();
  float h = first.height;
  if (auto* frame = dynamic_cast<Frame*>(&first)) frame->hitBox.y = h - frame->hitBox.y - frame->hitBox.height;
  // The cast stays in range because bounds read from a layout are limited to kMaxLayoutCoordinate;
  // a fraction of the height is dropped.
  int32_t flipHeight = static_cast<int32_t>(h);
  for (size_t i = 1; i < screen.elements.size(); ++i) screen.elements[i]->FlipY(flipHeight);
}

std::unique_ptr<Screen> Finish(std::unique_ptr<Screen> screen, const std::string& name,
                               const std::vector<std::string>& codes, const std::map<std::string, std::string>& names,
                               const std::function<std::string(const std::string&)>& firstValidFont) {
  if (name == "language") {
    if (auto* panel = screen->Find<RadioButtonPanel>("panel")) {
      RadioButtonPanel::Populate(*panel, *screen, codes, names);
      for (const auto& code : codes) {
        // Populate gave each button its language code as id, so the code finds it again. The label
        // then gets a font family that suits its own language, or the built-in face when there is
        // none.
        auto* radio = screen->Find<RadioButton>(code);
        if (!radio || !radio->label) continue;
        std::string family = firstValidFont ? firstValidFont(code) : std::string();
        radio->label->faceKey = family.empty() ? kBuiltinFace : family;
      }
    }
  }
  FlipScreen(*screen);
  return screen;
}

}  // namespace

void Screen::Build(Screen& screen, const json::Object& layout) {
  const json::Array* entries = json::FindAs<json::Array>(layout, "screen");
  if (!entries) throw LayoutError("Screen layout without a \"screen\" array: " + screen.name);

  // Links wait for a second pass, because an item may stand before its selector in the layout. The
  // raw pointers stay good when ownership moves to the screen, since moving a unique_ptr does not
  // move the element.
  std::vector<Selectable*> grouped;
  std::map<std::string, Selector*> selectors;
  for (const auto& entry : *entries) {
    const json::Object* object = json::As<json::Object>(entry);
    if (!object || object->Empty()) continue;
    const auto& first = *object->Begin();
    // Just the first member of an entry counts: its name is the kind, its value the attributes.
    // The cast throws for a value that is no object even when the kind is unknown, since it runs
    // before the lookup.
    const json::Object& attributes = first.element.CastTo<json::Object>();
    std::unique_ptr<Layer> element = CreateElement(first.name, attributes);
    if (!element) continue;  // a kind the toolkit does not know
    Layer* raw = element.get();
    screen.Append(std::move(element));
    if (raw->GetKind() == Kind::Checkbox || raw->GetKind() == Kind::RadioButton)
      grouped.push_back(static_cast<Selectable*>(raw));
    // With duplicate ids the later selector replaces the earlier. A selector without an id sits
    // under the empty key, which the pass below does not look up.
    if (raw->GetKind() == Kind::Selector) selectors[raw->id] = static_cast<Selector*>(raw);
  }
  if (screen.elements.empty()) throw LayoutError("Screen layout without elements: " + screen.name);

  for (Selectable* item : grouped) {
    if (item->selectorId.empty()) continue;
    auto found = selectors.find(item->selectorId);
    if (found == selectors.end()) {
      CRVN_LOG(Log(), crvn::log::kError) << "Reference to undefined selector id: " << item->selectorId;
      continue;
    }
    if (item->selector != found->second) item->SetSelector(found->second);
  }
}

// Makes one button per code from the panel's template, appends them to the screen and then places
// them row by row from the panel's corner. The buttons point at the panel's own selector, so the
// panel must live as long as they do. The size of the first button sets the step of the grid,
// which works because all come from one template.
void RadioButtonPanel::Populate(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& codes,
                                const std::map<std::string, std::string>& names) {
  if (codes.empty()) return;
  std::vector<RadioButton*> created;
  for (const auto& code : codes) {
    auto radio = std::make_unique<RadioButton>();
    ReadCommon(*panel.buttonTemplate, *radio);
    ReadSelectableAttributes(*panel.buttonTemplate, *radio);
    radio->selector = &panel.selector;
    radio->value = code;
    radio->id = code;
    if (radio->label) {
      auto name = names.find(code);
      radio->label->textKey = name == names.end() ? code : name->second;
    }
    created.push_back(radio.get());
    screen.Append(std::move(radio));
  }
  float bw = created.front()->width;
  float bh = created.front()->height;
  // At least one column, also for a panel narrower than one button or a
  // button without width.
  double columnsExact = (bw + panel.paddingX) > 0 ? (panel.paddingX + panel.width) / (bw + panel.paddingX) : 1.0;
  // The cap of 1.0e6 and the test for finite values keep the cast to size_t in range.
  size_t columns =
      columnsExact >= 1.0 && std::isfinite(columnsExact) ? static_cast<size_t>(std::min(columnsExact, 1.0e6)) : 1;
  float cx = panel.x, cy = panel.y;
  size_t inRow = 0;
  for (RadioButton* radio : created) {
    radio->x = cx;
    radio->y = cy;
    // The template was laid out at its own position when it was read, so the layout is updated
    // again after the move.
    radio->UpdateLayout();
    cx += bw + panel.paddingX;
    // With 3 columns the fourth button goes back to panel.x, one button height and paddingY
    // further on.
    if (++inRow == columns) {
      inRow = 0;
      cx = panel.x;
      cy += bh + panel.paddingY;
    }
  }
}

std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text,
                                           const std::vector<std::string>& codes,
                                           const std::map<std::string, std::string>& names) {
  json::Object layout;
  json::Reader::Read(layout, text);
  auto screen = std::make_unique<Screen>();
  // Set before Build, whose error messages include the name.
  screen->name = "screen." + name;
  Screen::Build(*screen, layout);
  return Finish(std::move(screen), name, codes, names, GetResources().firstValidFont);
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
  const Resources& resources = GetResources();
  std::string text = resources.loadJson("screen." + name);
  std::vector<std::string> codes;
  std::map<std::string, std::string> names;
  if (name == "language") {
    codes = resources.languageList();
    names = resources.languageNames();
  }
  return LoadScreenFromText(name, text, codes, names);
}

}  // namespace ui
