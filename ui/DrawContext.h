#pragma once
// The one drawing interface of the toolkit.  Coordinates are window points
// with the origin at the lower left (y grows upwards); a picture's source
// rect is in its pixels, also from its lower left.  The window draws through
// a cairo context (ui/CairoDrawContext.h); tests draw into a recording one
// (ui/RecordingDrawContext.h).

#include <string>
#include <vector>

#include "ui/Picture.h"
#include "ui/Widgets.h"

namespace ui {

enum class LineBreak { WordWrap, Clip, TruncateMiddle };
enum class Align { Left, Center };

struct ParagraphStyle {
  LineBreak lineBreak = LineBreak::WordWrap;
  Align align = Align::Left;
  bool operator==(const ParagraphStyle&) const = default;
};

struct TextAttributes {
  std::string face;
  float size = 12.0f;
  Color color;
  ParagraphStyle paragraph;
  bool underline = false;
};

struct TextSize {
  float width = 0.0f;
  float height = 0.0f;
};

struct FontMetrics {
  float ascender = 0.0f;
  float descender = 0.0f;  // below the baseline: negative
};

class DrawContext {
 public:
  virtual ~DrawContext() = default;
  // The source rect of the picture into the destination rect, source-over.
  virtual void DrawPicture(const Picture& picture, const Rect& destination, const Rect& source, float opacity) = 0;
  // The text laid out from the top of the rect downwards.
  virtual void DrawString(const std::string& text, const TextAttributes& attributes, const Rect& rect) = 0;
  // The size the text takes when laid out in `width` points.
  virtual TextSize MeasureString(const std::string& text, const TextAttributes& attributes, float width) = 0;
  virtual FontMetrics GetFontMetrics(const std::string& face, float size) = 0;
};

// The primitives the elements draw with.
void DrawImage(DrawContext& context, const PictureRef& image, float x, float y, float width, float height);
void DrawImageRect(DrawContext& context, const PictureRef& image, const Rect& destination, const Rect& source);
void DrawImageFrom(DrawContext& context, const PictureRef& image, float x, float y, const Rect& source, float width,
                   float height);
ParagraphStyle MakeParagraphStyle(const std::vector<bool>& flags);
void DrawText(DrawContext& context, const std::string& text, const std::string& face, float size, const Color& color,
              const Rect& rect, const std::vector<bool>& flags, bool underline);
void DrawTextWithImage(DrawContext& context, const std::string& text, const std::string& face, float size,
                       const Color& color, const Rect& rect, const std::vector<bool>& flags, const PictureRef& image,
                       const Rect& imageBox);
void DrawTextWithAttributes(DrawContext& context, const std::string& text, const std::string& face, float size,
                            const Color& color, const Rect& rect, const PictureRef& image, const Rect& imageBox,
                            const std::vector<bool>& flags);
void DrawUnderlinedText(DrawContext& context, const std::string& text, float size, const Color& color,
                        const Rect& rect);

// The fixed flags of button texts: clip, centre, centre vertically.
const std::vector<bool>& ButtonTextFlags();

}  // namespace ui
