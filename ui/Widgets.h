/*
 * Declares elements that hold their own geometry, texts and state, and the Screen that owns them
 * and routes input to them. Layer supplies the default behaviour, and the subclasses override the
 * parts that differ: whether they take the mouse, what a click does and what Localize resolves
 * again. Handlers are plain std::function members that may be empty. Ownership runs one way, from
 * Screen::elements downwards; the id map, the pressed and hovered pointers and the links between
 * selectors and selectables are bare pointers that must not outlive the elements.
 */
#pragma once
// The self-drawn toolkit: the element classes of a screen and the screen
// itself.  A screen is a flat list of elements in drawing order, read once
// from a JSON layout (ui/Layout.h) and kept; selections, button and link
// states and texts persist between showings.
//
// Coordinates: after loading, x and y are an element's lower-left corner in
// window points with the origin at the window's lower left.
//
// Everything here runs on the GUI thread.  Drawing goes through a
// DrawContext (ui/DrawContext.h), so tests draw into a recording one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/GuiScreen.h"
#include "ui/Picture.h"

namespace json {
class Object;
}

namespace ui {

class DrawContext;
class Screen;
class Selector;

struct Color {
  float r = 0.0f, g = 0.0f, b = 0.0f, a = 1.0f;
  bool operator==(const Color&) const = default;
};

struct Rect {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
  bool operator==(const Rect&) const = default;
};

// Indexes of a label's layout flags.
enum LayoutFlag : size_t { kLayoutClip = 0, kLayoutCenter = 1, kLayoutVCenter = 2, kLayoutTruncateMiddle = 3 };

// The kind of an element (the class that was created).
enum class Kind {
  Layer,
  Label,
  Status,
  Link,
  Image,
  Frame,
  Button,
  Progress,
  Checkbox,
  RadioButton,
  ListItem,
  Selector,
  RadioButtonPanel
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool HitTest(float px, float py) const;
  virtual void Draw(DrawContext& context);
  virtual void Localize();
  // An element that returns false is passed over by Screen::TopmostHit, so the mouse reaches
  // whatever lies beneath it.
  virtual bool IsInteractive() const { return true; }
  virtual void Activate();
  virtual void OnMouseDown(float px, float py);
  virtual void OnMouseUp(float px, float py);
  virtual void OnMouseDragged(float px, float py);
  virtual void OnMouseEnter(float px, float py);
  virtual void OnMouseExit(float px, float py);
  // The window's view makes a tracking area just for elements that return true, and enter and exit
  // events arise from those areas.
  virtual bool WantsTracking() const { return false; }
  virtual void FlipY(int32_t screenHeight);
  virtual Kind GetKind() const { return Kind::Layer; }

  Rect Bounds() const { return {x, y, width, height}; }

  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
  bool visible = true;
  std::string id;
  // Name that Screen::BindActions hashes to find the handler; empty binds nothing.
  std::string action;
  // Set by a press and cleared by the release, which may happen outside the element.
  bool pressed = false;
  bool hovered = false;
};

class Label : public Layer {
 public:
  void Draw(DrawContext& context) override;
  void Localize() override;
  bool IsInteractive() const override { return false; }
  Kind GetKind() const override { return Kind::Label; }

  std::string textKey;
  std::string text;
  Color color;
  std::string faceKey;
  std::string face;
  float size = 12.0f;
  // Indexed by LayoutFlag. It starts empty, so an index has to be checked against the size before
  // reading.
  std::vector<bool> layout;
};

class Status : public Label {
 public:
  void Draw(DrawContext& context) override;
  Kind GetKind() const override { return Kind::Status; }

  bool alternate = false;
  PictureRef image;
  Color altColor{0.8f, 0.1f, 0.1f, 1.0f};
  Rect imageBox;
};

// Button states: the controller's values.
using Bootstrapper::kButtonDisabled;
using Bootstrapper::kButtonDown;
using Bootstrapper::kButtonHover;
using Bootstrapper::kButtonUp;

// Link states (the layouts' values).
inline constexpr int32_t kLinkNormal = 1;
// CurrentColor compares the state by equality, so these are single values and not flags to be
// combined.
inline constexpr int32_t kLinkDown = 2;
inline constexpr int32_t kLinkHover = 4;

class Link : public Label {
 public:
  void Draw(DrawContext& context) override;
  void Localize() override;
  bool IsInteractive() const override { return true; }
  void Activate() override;
  void OnMouseDown(float px, float py) override;
  void OnMouseUp(float px, float py) override;
  void OnMouseEnter(float px, float py) override;
  void OnMouseExit(float px, float py) override;
  bool WantsTracking() const override { return true; }
  void FlipY(int32_t screenHeight) override;
  Kind GetKind() const override { return Kind::Link; }
  // The colour of the current state.
  Color CurrentColor() const;

  Color hilightColor, downColor, visitedColor;
  int32_t state = kLinkNormal;
  // Changes the colour of the normal state alone; hover and down take precedence in CurrentColor.
  bool visited = false;
  std::function<void(Link&)> onClick;
  PictureRef image;
  Rect imageBox;
  // Source of url: Localize resolves url from this key again, so a url written directly lasts
  // until the next Localize at most if the key resolves to another.
  std::string urlKey;
  std::string url;
};

class Image : public Layer {
 public:
  void Draw(DrawContext& context) override;
  bool IsInteractive() const override { return false; }
  Kind GetKind() const override { return Kind::Image; }

  PictureRef image;
};

class Frame : public Image {
 public:
  bool HitTest(float px, float py) const override;
  bool IsInteractive() const override { return true; }
  void OnMouseDragged(float px, float py) override;
  Kind GetKind() const override { return Kind::Frame; }

  // In window coordinates, and it narrows the frame's bounds. The default has no size, so the
  // frame takes no mouse input until it is set.
  Rect hitBox;
  std::function<void(float, float)> onDrag;
};

class Button : public Layer {
 public:
  void Draw(DrawContext& context) override;
  void Localize() override;
  void Activate() override;
  void OnMouseDown(float px, float py) override;
  void OnMouseUp(float px, float py) override;
  void OnMouseEnter(float px, float py) override;
  void OnMouseExit(float px, float py) override;
  bool WantsTracking() const override { return true; }
  Kind GetKind() const override { return Kind::Button; }

  // Starts disabled, so the button ignores the mouse until the controller sets another state.
  int32_t state = kButtonDisabled;  // kButtonDisabled, kButtonUp, kButtonDown or kButtonHover
  std::function<void(Button&)> onAction;
  std::string textKey, text, faceKey, face;
  float size = 0.0f;
  Color textColorUp, textColorDown, textColorHover, textColorDisabled;
  PictureRef imageUp, imageHover, imageDown, imageDisabled;
};

class Progress : public Layer {
 public:
  void Draw(DrawContext& context) override;
  Kind GetKind() const override { return Kind::Progress; }

  // Stored as given by Screen::SetProgress, without clamping.
  double percent = 0.0;
  Rect leadBox;
  Rect barRange;
  PictureRef imageEmpty, imageFull, imageLead;
};

// Base of the elements that can be on or off. A change goes through SetSelected, which tells first
// the item's own onChange and then its selector; writing selected directly would leave the
// selector's list out of step.
class Selectable : public Layer {
 public:
  ~Selectable() override;
  void Draw(DrawContext& context) override;
  void Localize() override;
  void FlipY(int32_t screenHeight) override;
  virtual void SetSelected(bool value);

  void UpdateLayout();
  void SetSelector(Selector* newSelector);

  std::string value;
  std::string selectorId;
  Rect imageBounds;
  std::function<void(Selectable&)> onChange;
  // Not owned, and null for an item outside a group. Screen's destructor clears it before the
  // elements go.
  Selector* selector = nullptr;
  PictureRef imageBackground, imageSelected;
  // Owned here and absent from Screen::elements, so Localize and FlipY have to be passed on to it
  // by the Selectable. It may be null.
  std::unique_ptr<Label> label;
  bool selected = false;
};

class Checkbox : public Selectable {
 public:
  void Activate() override;
  Kind GetKind() const override { return Kind::Checkbox; }
};

// A click switches it on but not off; switching off is left to the selector when another item is
// chosen.
class RadioButton : public Selectable {
 public:
  void Activate() override;
  Kind GetKind() const override { return Kind::RadioButton; }
};

class ListItem : public Selectable {
 public:
  void Activate() override;
  void SetSelected(bool value) override;
  Kind GetKind() const override { return Kind::ListItem; }

  Color normalColor;
  Color selectedColor;
};

class Selector : public Layer {
 public:
  ~Selector() override;
  void Draw(DrawContext&) override {}
  Kind GetKind() const override { return Kind::Selector; }

  void AddSelectable(Selectable* item);
  // Drops the item from both lists without calling onChange, and leaves the item's own selector
  // pointer as it is.
  void RemoveSelectable(Selectable* item);
  void OnSelectionChanged(Selectable* item);

  std::function<void(Selectable&)> onChange;
  bool multiselect = false;
  std::vector<Selectable*> members;
  // In order of selection. Without multiselect, a newly selected item empties this list before it
  // is added.
  std::vector<Selectable*> selectedItems;
};

class RadioButtonPanel : public Layer {
 public:
  RadioButtonPanel();
  ~RadioButtonPanel() override;
  void Draw(DrawContext&) override {}
  bool IsInteractive() const override { return false; }
  Kind GetKind() const override { return Kind::RadioButtonPanel; }

  static void Populate(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& codes,
                       const std::map<std::string, std::string>& names);

  std::unique_ptr<json::Object> buttonTemplate;
  // Held by value and so not found in Screen::elements; code that walks the elements has to reach
  // it through the panel.
  Selector selector;
  float paddingX = 0.0f, paddingY = 0.0f;
};

// A loaded screen.  Implements the controller's view of a screen.
class Screen : public Bootstrapper::GuiScreen {
 public:
  Screen();
  ~Screen() override;

  static void Build(Screen& screen, const json::Object& layout);

  Layer* FindLayer(const std::string& id) const;
  // Null both for an unknown id and for an element of another class. Derived classes match as
  // well, so Find<Label> also returns a Status or a Link.
  template <typename T>
  T* Find(const std::string& id) const {
    return dynamic_cast<T*>(FindLayer(id));
  }
  Label* FindLabel(const std::string& id) const { return Find<Label>(id); }
  Link* FindLink(const std::string& id) const { return Find<Link>(id); }
  Image* FindImage(const std::string& id) const { return Find<Image>(id); }
  Button* FindButton(const std::string& id) const { return Find<Button>(id); }
  Checkbox* FindCheckbox(const std::string& id) const { return Find<Checkbox>(id); }
  RadioButton* FindRadioButton(const std::string& id) const { return Find<RadioButton>(id); }
  Status* FindStatus(const std::string& id) const { return Find<Status>(id); }
  Progress* FindProgress(const std::string& id) const { return Find<Progress>(id); }

  // The screen's frame: the first element (null for an empty screen).
  Layer* FrameLayer() const { return elements.empty() ? nullptr : elements.front().get(); }
  float Width() const { return FrameLayer() ? FrameLayer()->width : 0.0f; }
  float Height() const { return FrameLayer() ? FrameLayer()->height : 0.0f; }

  // Draws every visible element in drawing order.
  void Draw(DrawContext& context);
  // The topmost visible, interactive element hit at the point, or null.
  Layer* TopmostHit(float px, float py) const;
  void OnMouseDown(float px, float py);
  void OnMouseUp(float px, float py);
  void OnMouseEnter(float px, float py);
  void OnMouseExit(float px, float py);
  void OnMouseDragged(float px, float py);

  // Takes ownership. The order of calls is the drawing order, and the first element appended
  // becomes the frame that gives the screen its size.
  void Append(std::unique_ptr<Layer> element);

  // Bootstrapper::GuiScreen
  bool HasElement(const std::string& id) const override;
  bool IsVisible(const std::string& id) const override;
  void SetVisible(const std::string& id, bool visible) override;
  std::string GetText(const std::string& id) const override;
  void SetText(const std::string& id, const std::string& text) override;
  void SetAlternate(const std::string& id, bool alternate) override;
  bool IsAlternate(const std::string& id) const override;
  int32_t GetButtonState(const std::string& id) const override;
  void SetButtonState(const std::string& id, int32_t state) override;
  bool IsSelected(const std::string& id) const override;
  bool Select(const std::string& id) override;
  void SetProgress(const std::string& id, double percent) override;
  double GetProgress(const std::string& id) const override;
  std::string GetUrl(const std::string& id) const override;
  void Localize() override;
  void BindActions(const Bootstrapper::GuiActionLookup& lookup) override;
  void SetPanelChangeHandler(std::function<void(const std::string& value, bool selected)> handler) override;

  // Element that took the last press, or null. It points into elements, so an element must not be
  // destroyed while it is held here.
  Layer* pressed = nullptr;
  Layer* hovered = nullptr;
  std::vector<std::unique_ptr<Layer>> elements;
  // Index into elements that owns nothing; elements with an empty id are left out.
  std::map<std::string, Layer*> byId;
  std::string name;
};

}  // namespace ui
