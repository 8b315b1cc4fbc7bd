/*
 * Adapts toolkit drawing calls to the canvas by flipping rectangles vertically and translating
 * text attributes. Drawing and measuring share ToStyle, so a measured size matches the style later
 * drawn.
 */
#include "ui/CairoDrawContext.h"

namespace ui {

namespace Gui = Kobrinth::Platform::Gui;

namespace {

Gui::CanvasTextStyle ToStyle(const TextAttributes& a) {
  Gui::CanvasTextStyle style;
  style.face = a.face;
  style.size = a.size;
  style.color = {a.color.r, a.color.g, a.color.b, a.color.a};
  style.center = a.paragraph.align == Align::Center;
  switch (a.paragraph.lineBreak) {
    case LineBreak::WordWrap: style.lineBreak = Gui::CanvasLineBreak::WordWrap; break;
    case LineBreak::Clip: style.lineBreak = Gui::CanvasLineBreak::Clip; break;
    case LineBreak::TruncateMiddle: style.lineBreak = Gui::CanvasLineBreak::TruncateMiddle; break;
  }
  return style;
}

}  // namespace

void CairoDrawContext::DrawPicture(const Picture& picture, const Rect& d, const Rect& s, float opacity) {
  if (!picture.bitmap) return;
  // The canvas wants the top edge measured downwards, hence the subtraction of y plus height: in a
  // target 600 high, y 20 with height 30 becomes 550.
  Gui::CanvasRect destination{d.x, height_ - (d.y + d.height), d.width, d.height};
  // The source flips against the picture's own pixel height, not the target's, because its rect is
  // in picture pixels.
  Gui::CanvasRect source{s.x, static_cast<double>(picture.height) - (s.y + s.height), s.width, s.height};
  canvas_.DrawBitmap(*picture.bitmap, destination, source, opacity);
}

void CairoDrawContext::DrawString(const std::string& text, const TextAttributes& attributes, const Rect& r) {
  // The flipped y is the rect's upper edge.
  canvas_.DrawText(text, ToStyle(attributes), {r.x, height_ - (r.y + r.height), r.width, r.height});
}

// Only a size comes back, so no flip is needed; the canvas fills doubles, which are narrowed to
// float.
TextSize CairoDrawContext::MeasureString(const std::string& text, const TextAttributes& attributes, float width) {
  double w = 0, h = 0;
  canvas_.MeasureText(text, ToStyle(attributes), width, w, h);
  return {static_cast<float>(w), static_cast<float>(h)};
}

FontMetrics CairoDrawContext::GetFontMetrics(const std::string& face, float size) {
  double ascender = 0, descender = 0;
  canvas_.FontMetrics(face, size, ascender, descender);
  return {static_cast<float>(ascender), static_cast<float>(descender)};
}

}  // namespace ui
