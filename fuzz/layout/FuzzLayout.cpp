// The screen-layout loader over any text: it either builds a screen or
// throws its documented exceptions; a built screen is localized, drawn into
// a recording context and given mouse events without reading past anything.
// The first byte picks the screen name ("language" fills the panel).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ui/Layout.h"
#include "ui/RecordingDrawContext.h"
#include "ui/Toolkit.h"

namespace {

void SetUpToolkit() {
  static bool done = [] {
    ui::SetTextResolver([](const std::string& key) { return key; });
    ui::SetAssetResolver([](const std::string& name) { return name; });
    ui::Resources resources;
    resources.resourcePath = [](const std::string&) { return std::string(); };  // no image files
    resources.openUrl = [](const std::string&) { return false; };
    ui::SetResources(resources);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpToolkit();
  if (size == 0) return 0;
  std::string name = (data[0] & 1) ? "language" : "fuzz";
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<ui::Screen> screen;
  try {
    screen = ui::LoadScreenFromText(name, text, {"enUS", "deDE", "koKR"}, {{"enUS", "English"}});
  } catch (const std::exception&) {
    return 0;
  }
  screen->Localize();
  ui::RecordingDrawContext context;
  screen->Draw(context);
  for (const auto& element : screen->elements) {
    float x = element->x + element->width / 2, y = element->y + element->height / 2;
    screen->OnMouseEnter(x, y);
    screen->OnMouseDown(x, y);
    screen->OnMouseDragged(x + 1, y + 1);
    screen->OnMouseUp(x, y);
    screen->OnMouseExit(x, y);
  }
  screen->Draw(context);
  return 0;
}
