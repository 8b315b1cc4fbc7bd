#pragma once
// What the GUI controller needs of a loaded screen, without knowing the
// widget toolkit: element look-up by id, the few element fields the
// controller writes (visibility, displayed text, alternate look, button
// state, selection, progress fill), localization and the binding of layout
// actions to the controller's handlers.  The toolkit's screen (ui::Screen)
// implements it; the controller's tests may give their own.
//
// Every call runs on the GUI thread.  A missing element, or an element of
// another kind than the call expects, is skipped: setters do nothing,
// getters answer their empty value.

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

// The slot of an element that a layout action fills.
enum GuiActionSlot : int32_t {
  ACTION_SLOT_BUTTON = 0,  // a button's action
  ACTION_SLOT_FRAME_DRAG,  // the frame's drag handler
  ACTION_SLOT_SELECTOR,    // a selector's change handler
  ACTION_SLOT_LINK,        // a link's click handler
};

// One bindable action: the slot it fills and the handler of that slot.
struct GuiAction {
  GuiActionSlot slot = ACTION_SLOT_BUTTON;
  std::function<void()> run;                                            // button, link
  std::function<void(float x, float y)> drag;                           // frame
  std::function<void(const std::string& value, bool selected)> change;  // selector
};

// Answers the action of a hash, or null when no action has that hash.
using GuiActionLookup = std::function<const GuiAction*(uint32_t actionHash)>;

// Button states (the toolkit's values).
inline constexpr int32_t kButtonDisabled = 1;
inline constexpr int32_t kButtonUp = 2;
inline constexpr int32_t kButtonDown = 4;
inline constexpr int32_t kButtonHover = 8;

class GuiScreen {
 public:
  virtual ~GuiScreen() = default;

  virtual bool HasElement(const std::string& id) const = 0;
  virtual bool IsVisible(const std::string& id) const = 0;
  virtual void SetVisible(const std::string& id, bool visible) = 0;
  // The displayed text of a label, status, link or button.
  virtual std::string GetText(const std::string& id) const = 0;
  virtual void SetText(const std::string& id, const std::string& text) = 0;
  // A status line's alternate look.
  virtual void SetAlternate(const std::string& id, bool alternate) = 0;
  virtual bool IsAlternate(const std::string& id) const = 0;
  // A button's state; 0 when there is no such button.
  virtual int32_t GetButtonState(const std::string& id) const = 0;
  virtual void SetButtonState(const std::string& id, int32_t state) = 0;
  // A check box, radio button or list item.
  virtual bool IsSelected(const std::string& id) const = 0;
  // Selects it through its selector (its handlers fire); false when missing.
  virtual bool Select(const std::string& id) = 0;
  // A progress bar's fill, 0..1.
  virtual void SetProgress(const std::string& id, double percent) = 0;
  virtual double GetProgress(const std::string& id) const = 0;
  // A link's resolved address.
  virtual std::string GetUrl(const std::string& id) const = 0;

  // Resolves every element's texts and fonts.
  virtual void Localize() = 0;
  // For each element in drawing order with a non-empty action: hash the
  // action (FNV-1a 32) and, when the lookup knows it and the element has
  // that slot, store the handler in the slot.
  virtual void BindActions(const GuiActionLookup& lookup) = 0;
  // The change handler of the selector inside the element "panel" (the
  // language screen's radio-button panel).
  virtual void SetPanelChangeHandler(std::function<void(const std::string& value, bool selected)> handler) = 0;
};

}  // namespace Bootstrapper
