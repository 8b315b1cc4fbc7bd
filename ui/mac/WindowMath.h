#pragma once
// The window's geometry in the desktop's convention: screen and window
// origins at the lower left, y upwards.  Pure functions, so the rules are
// tested without a display; the shell converts to and from the platform's
// top-left coordinates.

namespace ui::mac {

struct Point {
  double x = 0, y = 0;
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The window frame after showing a screen of W x H: a taller screen moves
// the window down by half the growth but keeps its top below the menu bar;
// a wider one moves it left by half the growth; a smaller one keeps the
// lower-left corner.
Frame FitFrameToScreen(const Frame& window, double width, double height, double screenHeight, double menuBarHeight);

// The window origin while dragging: the mouse (screen coordinates) minus the
// point pressed in the window, with the window's top kept inside the visible
// area; no other edge is limited.
Point DragOrigin(const Point& mouse, const Point& pressed, double windowHeight, const Frame& visible);

// Top-left (platform) <-> lower-left (desktop) y of a box of `height` on a
// screen `screenHeight` high.
inline double FlipScreenY(double y, double height, double screenHeight) { return screenHeight - (y + height); }

}  // namespace ui::mac
