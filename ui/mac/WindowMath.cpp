/*
 * Computes window frames and drag origins from the values passed in, keeping no state between
 * calls.
 */
#include "ui/mac/WindowMath.h"

#include <algorithm>
#include <cmath>

namespace ui::mac {

Frame FitFrameToScreen(const Frame& window, double width, double height, double screenHeight, double menuBarHeight) {
  Frame f = window;
  if (height > f.height) {
    f.y -= (height - f.height) / 2.0;
    // With y upwards this caps the top edge: screen 900, menu bar 25, new height 600 give y at
    // most 275.
    f.y = std::min(f.y, (std::trunc(screenHeight) - std::trunc(menuBarHeight)) - height);
  }
  if (width > f.width) f.x -= (width - f.width) / 2.0;
  f.width = width;
  f.height = height;
  return f;
}

Point DragOrigin(const Point& mouse, const Point& pressed, double windowHeight, const Frame& visible) {
  Point origin{mouse.x - pressed.x, mouse.y - pressed.y};
  if (origin.y + windowHeight > visible.y + visible.height) origin.y = visible.y + visible.height - windowHeight;
  return origin;
}

}  // namespace ui::mac
