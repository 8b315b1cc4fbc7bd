/*
 * Carries mouse input, selection changes and controller calls through the elements of a screen.
 * Screen finds the topmost element for a press, remembers it and hands it the drags and the
 * release that follow; the element's own flags then decide whether Activate runs, which calls a
 * bound handler, opens a link or changes a selection. A selection change passes from a Selectable
 * to its Selector, which may deselect other items and so re-enter the same code. The controller
 * reaches elements by id, and BindActions fills in their handlers from action names.
 */
#include "ui/Widgets.h"

#include <algorithm>

#include "core/Hash.h"
#include "core/Process.h"
#include "json/Elements.h"
#include "ui/Toolkit.h"

namespace ui {

// --- Layer ---

bool Layer::HitTest(float px, float py) const { return px >= x && px < x + width && py >= y && py < y + height; }

void Layer::Draw(DrawContext&) {}
void Layer::Localize() {}
void Layer::Activate() {}

void Layer::OnMouseDown(float, float) {
  if (IsInteractive()) pressed = true;
}

void Layer::OnMouseUp(float px, float py) {
  // A click needs a press that began here and a release inside the element. The flag is cleared
  // afterwards in either case, so moving off before the release cancels the press.
  if (IsInteractive() && HitTest(px, py) && pressed) Activate();
  pressed = false;
}

void Layer::OnMouseDragged(float, float) {}

void Layer::OnMouseEnter(float, float) {
  if (IsInteractive()) hovered = true;
}

void Layer::OnMouseExit(float, float) { hovered = false; }

// Moves the origin between the top and the bottom edge: on a screen 400 high, y 10 with height 20
// becomes 370. A second call gives 10 again, so an even number of calls undoes the change.
void Layer::FlipY(int32_t screenHeight) { y = static_cast<float>(screenHeight) - y - height; }

// --- Label, Link ---

void Label::Localize() {
  ResolveText(textKey, text);
  face = faceKey.empty() ? DefaultFace() : faceKey;
}

void Link::Localize() {
  Label::Localize();
  ResolveText(urlKey, url);
}

Color Link::CurrentColor() const {
  if (state == kLinkHover) return hilightColor;
  if (state == kLinkDown) return downColor;
  return visited ? visitedColor : color;
}

void Link::Activate() {
  // A bound handler takes the place of opening the URL, so it also runs for a link whose url is
  // empty.
  if (onClick) {
    onClick(*this);
    return;
  }
  const Resources& resources = GetResources();
  if (url.empty()) return;
  if (resources.openUrl)
    resources.openUrl(url);
  else
    Kobrinth::Mac::OpenURL(url.c_str());
}

void Link::OnMouseDown(float px, float py) {
  Layer::OnMouseDown(px, py);
  state = kLinkDown;
}

void Link::OnMouseUp(float px, float py) {
  Layer::OnMouseUp(px, py);
  // Set after the base call because Activate runs inside it. A release outside the link finds
  // hovered false and gives the normal state.
  state = hovered ? kLinkHover : kLinkNormal;
}

void Link::OnMouseEnter(float px, float py) {
  Layer::OnMouseEnter(px, py);
  state = kLinkHover;
}

void Link::OnMouseExit(float px, float py) {
  Layer::OnMouseExit(px, py);
  // A pressed link keeps its down state while the pointer is outside; the release settles it from
  // hovered.
  if (!pressed) state = kLinkNormal;
}

void Link::FlipY(int32_t screenHeight) {
  Layer::FlipY(screenHeight);
  // imageBox is relative to the link, so it is mirrored within the link's own height: in a link 20
  // high, a box at 2 that is 10 high moves to 8.
  imageBox.y = height - imageBox.y - imageBox.height;
}

// --- Frame ---

bool Frame::HitTest(float px, float py) const {
  return Layer::HitTest(px, py) && px >= hitBox.x && px < hitBox.x + hitBox.width && py >= hitBox.y &&
         py < hitBox.y + hitBox.height;
}

void Frame::OnMouseDragged(float px, float py) {
  if (onDrag) onDrag(px, py);
}

// --- Button ---

void Button::Localize() {
  ResolveText(textKey, text);
  face = faceKey.empty() ? DefaultFace() : faceKey;
}

void Button::Activate() {
  if (onAction) onAction(*this);
}

void Button::OnMouseDown(float px, float py) {
  // Returning before the base call keeps pressed and hovered unchanged while the button is
  // disabled; the other mouse methods do the same.
  if (state == kButtonDisabled) return;
  Layer::OnMouseDown(px, py);
  state = kButtonDown;
}

void Button::OnMouseUp(float px, float py) {
  if (state == kButtonDisabled) return;
  Layer::OnMouseUp(px, py);
  if (state == kButtonDisabled) return;  // the action disabled it
  state = hovered ? kButtonHover : kButtonUp;
}

void Button::OnMouseEnter(float px, float py) {
  if (state == kButtonDisabled) return;
  Layer::OnMouseEnter(px, py);
  state = kButtonHover;
}

void Button::OnMouseExit(float px, float py) {
  if (state == kButtonDisabled) return;
  Layer::OnMouseExit(px, py);
  if (!pressed) state = kButtonUp;
}

// --- Selectables ---

Selectable::~Selectable() = default;

void Selectable::Localize() {
  if (label) label->Localize();
}

void Selectable::FlipY(int32_t screenHeight) {
  Layer::FlipY(screenHeight);
  imageBounds.y = static_cast<float>(screenHeight) - imageBounds.y - imageBounds.height;
  if (label) label->FlipY(screenHeight);
}

void Selectable::SetSelected(bool newValue) {
  if (newValue == selected) return;
  // Stored before the handlers run, because the selector reads item->selected to choose between
  // adding and removing.
  selected = newValue;
  if (onChange) onChange(*this);
  if (selector) selector->OnSelectionChanged(this);
}

// Turns the image and label positions from offsets within the element into window positions, and
// sizes the element to cover them. At x 10 with width 0, an image 16 wide at offset 0 ends at 26
// and a label 100 wide at offset 20 ends at 130, so the width becomes 120. The offsets are added
// in place, so a second call would shift them again.
void Selectable::UpdateLayout() {
  imageBounds.x += x;
  imageBounds.y += y;
  float right = std::max(x + width, imageBounds.x + imageBounds.width);
  float bottom = std::max(y + height, imageBounds.y + imageBounds.height);
  if (label) {
    label->x += x;
    label->y += y;
    right = std::max(right, label->x + label->width);
    bottom = std::max(bottom, label->y + label->height);
  }
  width = right - x;
  height = bottom - y;
}

void Selectable::SetSelector(Selector* newSelector) {
  if (newSelector == selector) return;
  selector = newSelector;
  if (selector) selector->AddSelectable(this);
}

void Checkbox::Activate() { SetSelected(!selected); }

void RadioButton::Activate() {
  if (!selected) SetSelected(true);
}

void ListItem::Activate() {
  if (!selected) SetSelected(true);
}

void ListItem::SetSelected(bool newValue) {
  if (newValue == selected) return;
  Selectable::SetSelected(newValue);
  // Reads selected and not newValue, since a handler run by the base call may have changed it
  // again.
  if (label) label->color = selected ? selectedColor : normalColor;
}

// --- Selector ---

Selector::~Selector() = default;

void Selector::AddSelectable(Selectable* item) {
  if (std::find(members.begin(), members.end(), item) != members.end()) return;
  members.push_back(item);
  // Puts the new member's present state through the selection rule, so an item that arrives
  // selected displaces an earlier one in a single-choice selector. onChange runs for an unselected
  // item too.
  OnSelectionChanged(item);
}

void Selector::RemoveSelectable(Selectable* item) {
  members.erase(std::remove(members.begin(), members.end(), item), members.end());
  selectedItems.erase(std::remove(selectedItems.begin(), selectedItems.end(), item), selectedItems.end());
}

void Selector::OnSelectionChanged(Selectable* item) {
  if (item->selected) {
    if (!multiselect) {
      while (!selectedItems.empty()) {
        Selectable* last = selectedItems.back();
        // Taken off the list before SetSelected, which re-enters this method for the old item and
        // erases it there; otherwise the loop would pop an entry that is already gone. A change
        // from A to B therefore reports A as deselected first and B as selected after it.
        selectedItems.pop_back();
        last->SetSelected(false);
      }
    }
    if (std::find(selectedItems.begin(), selectedItems.end(), item) == selectedItems.end())
      selectedItems.push_back(item);
  } else {
    selectedItems.erase(std::remove(selectedItems.begin(), selectedItems.end(), item), selectedItems.end());
  }
  if (onChange) onChange(*item);
}

// Defined here because unique_ptr needs the complete json::Object, which the header only declares.
RadioButtonPanel::RadioButtonPanel() : buttonTemplate(std::make_unique<json::Object>()) {}
RadioButtonPanel::~RadioButtonPanel() = default;

// --- Screen ---

Screen::Screen() = default;

Screen::~Screen() {
  // Selectors and selectables point at each other without owning: cut the
  // links before the elements go, in whatever order they go.
  for (auto& element : elements) {
    if (auto* selectable = dynamic_cast<Selectable*>(element.get())) selectable->selector = nullptr;
    if (auto* selector = dynamic_cast<Selector*>(element.get())) {
      selector->members.clear();
      selector->selectedItems.clear();
    }
    // A panel's selector is a member and not an element of the list, so the cast to Selector above
    // does not find it.
    if (auto* panel = dynamic_cast<RadioButtonPanel*>(element.get())) {
      panel->selector.members.clear();
      panel->selector.selectedItems.clear();
    }
  }
}

void Screen::Append(std::unique_ptr<Layer> element) {
  // Entered before the move, which leaves element empty. With a repeated id, lookups find the
  // newer element while both stay in the list.
  if (!element->id.empty()) byId[element->id] = element.get();
  elements.push_back(std::move(element));
}

Layer* Screen::FindLayer(const std::string& id) const {
  auto found = byId.find(id);
  return found == byId.end() ? nullptr : found->second;
}

void Screen::Draw(DrawContext& context) {
  for (auto& element : elements)
    if (element->visible) element->Draw(context);
}

Layer* Screen::TopmostHit(float px, float py) const {
  // Runs backwards because later elements are drawn over earlier ones.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    Layer* element = it->get();
    if (element->visible && element->IsInteractive() && element->HitTest(px, py)) return element;
  }
  return nullptr;
}

void Screen::OnMouseDown(float px, float py) {
  Layer* hit = TopmostHit(px, py);
  if (!hit) return;
  pressed = hit;
  hit->OnMouseDown(px, py);
}

void Screen::OnMouseUp(float px, float py) {
  // The release goes to the element that took the press, wherever the pointer is now, so that it
  // can clear its flag and make its own hit test. The screen's pointer is cleared first, so a
  // handler that calls back finds no press pending.
  if (pressed) {
    Layer* element = pressed;
    pressed = nullptr;
    element->OnMouseUp(px, py);
    return;
  }
  if (Layer* hit = TopmostHit(px, py)) hit->OnMouseUp(px, py);
}

void Screen::OnMouseEnter(float px, float py) {
  Layer* hit = TopmostHit(px, py);
  if (!hit) return;
  hovered = hit;
  hit->OnMouseEnter(px, py);
}

void Screen::OnMouseExit(float px, float py) {
  // The exit goes to the element that was entered, and the point is not hit-tested, so a caller
  // may pass one outside the window.
  if (!hovered) return;
  Layer* element = hovered;
  hovered = nullptr;
  element->OnMouseExit(px, py);
}

void Screen::OnMouseDragged(float px, float py) {
  if (pressed) pressed->OnMouseDragged(px, py);
}

// --- The controller's view ---

bool Screen::HasElement(const std::string& id) const { return FindLayer(id) != nullptr; }

bool Screen::IsVisible(const std::string& id) const {
  Layer* layer = FindLayer(id);
  return layer && layer->visible;
}

void Screen::SetVisible(const std::string& id, bool isVisible) {
  if (Layer* layer = FindLayer(id)) layer->visible = isVisible;
}

std::string Screen::GetText(const std::string& id) const {
  if (auto* label = FindLabel(id)) return label->text;
  if (auto* button = FindButton(id)) return button->text;
  return {};
}

void Screen::SetText(const std::string& id, const std::string& newText) {
  if (auto* label = FindLabel(id))
    label->text = newText;
  else if (auto* button = FindButton(id))
    button->text = newText;
}

void Screen::SetAlternate(const std::string& id, bool alternate) {
  if (auto* status = FindStatus(id)) status->alternate = alternate;
}

bool Screen::IsAlternate(const std::string& id) const {
  auto* status = FindStatus(id);
  return status && status->alternate;
}

int32_t Screen::GetButtonState(const std::string& id) const {
  auto* button = FindButton(id);
  return button ? button->state : 0;
}

void Screen::SetButtonState(const std::string& id, int32_t newState) {
  if (auto* button = FindButton(id)) button->state = newState;
}

bool Screen::IsSelected(const std::string& id) const {
  auto* selectable = Find<Selectable>(id);
  return selectable && selectable->selected;
}

bool Screen::Select(const std::string& id) {
  auto* selectable = Find<Selectable>(id);
  if (!selectable) return false;
  // Goes through SetSelected, so handlers run and a single-choice selector drops its former item.
  // An item that was already selected also yields true.
  selectable->SetSelected(true);
  return true;
}

void Screen::SetProgress(const std::string& id, double percent) {
  if (auto* progress = FindProgress(id)) progress->percent = percent;
}

double Screen::GetProgress(const std::string& id) const {
  auto* progress = FindProgress(id);
  return progress ? progress->percent : 0.0;
}

std::string Screen::GetUrl(const std::string& id) const {
  auto* link = FindLink(id);
  return link ? link->url : std::string();
}

void Screen::Localize() {
  for (auto& element : elements) element->Localize();
}

void Screen::BindActions(const Bootstrapper::GuiActionLookup& lookup) {
  for (auto& element : elements) {
    if (element->action.empty()) continue;
    // The lookup takes the FNV-1a hash of the action name. An empty name, or a hash the lookup
    // does not know, leaves the element's handlers as they were.
    uint32_t hash = Kobrinth::Hash::FNV1a32(element->action.data(), element->action.size());
    const Bootstrapper::GuiAction* action = lookup(hash);
    if (!action) continue;
    // An action on an element of another kind than its slot binds nothing.
    switch (action->slot) {
      case Bootstrapper::ACTION_SLOT_BUTTON:
        if (auto* button = dynamic_cast<Button*>(element.get())) {
          auto run = action->run;
          button->onAction = [run](Button&) {
            if (run) run();
          };
        }
        break;
      case Bootstrapper::ACTION_SLOT_LINK:
        if (auto* link = dynamic_cast<Link*>(element.get())) {
          auto run = action->run;
          link->onClick = [run](Link&) {
            if (run) run();
          };
        }
        break;
      case Bootstrapper::ACTION_SLOT_FRAME_DRAG:
        if (auto* frame = dynamic_cast<Frame*>(element.get())) frame->onDrag = action->drag;
        break;
      case Bootstrapper::ACTION_SLOT_SELECTOR:
        if (auto* selector = dynamic_cast<Selector*>(element.get())) {
          auto change = action->change;
          selector->onChange = [change](Selectable& item) {
            if (change) change(item.value, item.selected);
          };
        }
        break;
    }
  }
}

void Screen::SetPanelChangeHandler(std::function<void(const std::string& value, bool selected)> handler) {
  // The selector inside a panel is out of reach of BindActions, so it is bound here through the
  // fixed id "panel".
  auto* panel = Find<RadioButtonPanel>("panel");
  if (!panel) return;
  panel->selector.onChange = [handler](Selectable& item) {
    if (handler) handler(item.value, item.selected);
  };
}

}  // namespace ui
