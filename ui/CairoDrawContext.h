#pragma once
// The toolkit's drawing context over a platform canvas (cairo and pango):
// converts the toolkit's lower-left origin into the canvas's upper-left one
// for a target `height` points high.

#include "platform/gui/Canvas.h"
#include "ui/DrawContext.h"

namespace ui {

class CairoDrawContext : public DrawContext {
 public:
  CairoDrawContext(Kobrinth::Platform::Gui::Canvas& canvas, float height) : canvas_(canvas), height_(height) {}

  void DrawPicture(const Picture& picture, const Rect& destination, const Rect& source, float opacity) override;
  void DrawString(const std::string& text, const TextAttributes& attributes, const Rect& rect) override;
  TextSize MeasureString(const std::string& text, const TextAttributes& attributes, float width) override;
  FontMetrics GetFontMetrics(const std::string& face, float size) override;

 private:
  Kobrinth::Platform::Gui::Canvas& canvas_;
  float height_;
};

}  // namespace ui
