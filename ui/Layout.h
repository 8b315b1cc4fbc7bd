#pragma once
// The screen-layout loader.  A layout is the JSON resource "screen." + name:
// {"screen": [ {"<kind>": {attributes}}, ... ]}, entries in drawing order,
// the first being the screen's frame, coordinates from the top left.
//
// A layout that cannot be used raises an exception out of LoadScreen (the
// JSON reader's, json::Exception "Bad cast" for an entry or object attribute
// that is not an object, or LayoutError for a layout without elements); a
// screen is then not created.  Everything else that is missing or of another
// kind is skipped: short arrays are never read past, numbers are clamped to
// sane ranges, the language grid has at least one column.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/Widgets.h"

namespace ui {

class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the bundle's layout of the screen `name` (through the toolkit's
// resources), fills the language panel of "language", flips the coordinates.
std::unique_ptr<Screen> LoadScreen(const std::string& name);
// The same from a layout text; `codes` and `names` fill the language panel.
std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text,
                                           const std::vector<std::string>& codes = {},
                                           const std::map<std::string, std::string>& names = {});

// Largest magnitude of a coordinate or size read from a layout.
inline constexpr float kMaxLayoutCoordinate = 100000.0f;

}  // namespace ui
