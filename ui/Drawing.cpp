/*
 * Turns the toolkit's elements into DrawPicture and DrawString calls on a DrawContext. The Draw
 * methods pick picture, colour and rectangle from the element's state and hand them to the free
 * functions, which skip a null picture, so an element with a missing image still draws its text.
 * Text without underline ends up in DrawTextWithAttributes, which builds the attributes, centres
 * the line and places an image after the text. Flag lists may be shorter than the kLayout
 * constants reach, so their size is tested before an index is used.
 */
#include <algorithm>

#include "ui/DrawContext.h"
#include "ui/Widgets.h"

namespace ui {

namespace {

constexpr float kStatusIconGap = 4.0f;

Rect FullSource(const Picture& picture) {
  return {0.0f, 0.0f, static_cast<float>(picture.width), static_cast<float>(picture.height)};
}

}  // namespace

const std::vector<bool>& ButtonTextFlags() {
  static const std::vector<bool> flags{true, true, true};
  return flags;
}

void DrawImage(DrawContext& context, const PictureRef& image, float x, float y, float width, float height) {
  if (!image) return;
  context.DrawPicture(*image, {x, y, width, height}, FullSource(*image), 1.0f);
}

void DrawImageRect(DrawContext& context, const PictureRef& image, const Rect& destination, const Rect& source) {
  if (!image) return;
  context.DrawPicture(*image, destination, source, 1.0f);
}

void DrawImageFrom(DrawContext& context, const PictureRef& image, float x, float y, const Rect& source, float width,
                   float height) {
  if (!image) return;
  context.DrawPicture(*image, {x, y, width, height}, source, 1.0f);
}

ParagraphStyle MakeParagraphStyle(const std::vector<bool>& flags) {
  ParagraphStyle style;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    // Middle truncation wins over clipping whichever flag comes first: this test keeps it when
    // already set, and the one below overwrites Clip.
    if (i == kLayoutClip && style.lineBreak != LineBreak::TruncateMiddle) style.lineBreak = LineBreak::Clip;
    if (i == kLayoutCenter) style.align = Align::Center;
    if (i == kLayoutTruncateMiddle) style.lineBreak = LineBreak::TruncateMiddle;
  }
  return style;
}

void DrawText(DrawContext& context, const std::string& text, const std::string& face, float size, const Color& color,
              const Rect& rect, const std::vector<bool>& flags, bool underline) {
  if (underline)
    DrawUnderlinedText(context, text, size, color, rect);
  else
    DrawTextWithAttributes(context, text, face, size, color, rect, nullptr, Rect{}, flags);
}

void DrawTextWithImage(DrawContext& context, const std::string& text, const std::string& face, float size,
                       const Color& color, const Rect& rect, const std::vector<bool>& flags, const PictureRef& image,
                       const Rect& imageBox) {
  DrawTextWithAttributes(context, text, face, size, color, rect, image, imageBox, flags);
}

void DrawTextWithAttributes(DrawContext& context, const std::string& text, const std::string& face, float size,
                            const Color& color, const Rect& rect, const PictureRef& image, const Rect& imageBox,
                            const std::vector<bool>& flags) {
  TextAttributes attributes;
  attributes.face = face;
  attributes.size = size;
  attributes.color = color;
  attributes.paragraph = MakeParagraphStyle(flags);
  Rect textRect = rect;
  if (flags.size() >= 3 && flags[kLayoutVCenter]) {
    FontMetrics metrics = context.GetFontMetrics(face, size);
    TextSize measured = context.MeasureString(text, attributes, rect.width);
    // A line is ascender minus descender high, the descender being negative: metrics of 8 and -2
    // in a rect 30 high give an offset of (30 - 10) / 2 = 10.
    textRect.y = rect.y + (rect.height - (metrics.ascender - metrics.descender)) / 2.0f;
    textRect.height = measured.height;
  }
  context.DrawString(text, attributes, textRect);
  if (image) {
    float w = context.MeasureString(text, attributes, rect.width).width;
    // Where the text ends, counted from rect.x. Centred text 40 wide in a rect 100 wide ends at
    // (40 + 100) / 2 = 70, otherwise at 40; imageBox.x is a gap after that.
    float end = (flags.size() >= 2 && flags[kLayoutCenter]) ? (w + rect.width) / 2.0f : w;
    context.DrawPicture(*image, {rect.x + imageBox.x + end, rect.y + imageBox.y, imageBox.width, imageBox.height},
                        FullSource(*image), color.a);
  }
}

void DrawUnderlinedText(DrawContext& context, const std::string& text, float size, const Color& color,
                        const Rect& rect) {
  TextAttributes attributes;
  attributes.face = "Sans";
  attributes.size = size;
  attributes.color = color;
  attributes.underline = true;
  context.DrawString(text, attributes, rect);
}

// --- Element looks ---

void Image::Draw(DrawContext& context) { DrawImage(context, image, x, y, width, height); }

void Label::Draw(DrawContext& context) { DrawText(context, text, face, size, color, Bounds(), layout, false); }

void Status::Draw(DrawContext& context) {
  if (!alternate) {
    Label::Draw(context);
    return;
  }
  Rect rect = Bounds();
  if (image) {
    // Source and destination have the same size, so the picture is cropped to the box and not
    // scaled. With a box 16 wide the text moves by 20 and loses 20 of its width.
    DrawImageRect(context, image, {x, y + imageBox.y, imageBox.width, imageBox.height},
                  {0.0f, 0.0f, imageBox.width, imageBox.height});
    rect.x += imageBox.width + kStatusIconGap;
    rect.width -= imageBox.width + kStatusIconGap;
  }
  DrawText(context, text, face, size, altColor, rect, layout, false);
}

void Link::Draw(DrawContext& context) {
  Color current = CurrentColor();
  if (image)
    DrawTextWithImage(context, text, face, size, current, Bounds(), layout, image, imageBox);
  else
    DrawText(context, text, face, size, current, Bounds(), layout, false);
}

void Button::Draw(DrawContext& context) {
  PictureRef picture;
  Color textColor;
  switch (state) {
    case kButtonHover:
      picture = imageHover;
      textColor = textColorHover;
      break;
    case kButtonDown:
      picture = imageDown;
      textColor = textColorDown;
      break;
    case kButtonUp:
      picture = imageUp;
      textColor = textColorUp;
      break;
    // A layout may give any whole number as state; values without a case of their own get the
    // disabled look.
    default:
      picture = imageDisabled;
      textColor = textColorDisabled;
      break;
  }
  DrawImage(context, picture, x, y, width, height);
  if (!text.empty()) DrawText(context, text, face, size, textColor, Bounds(), ButtonTextFlags(), false);
}

void Progress::Draw(DrawContext& context) {
  DrawImage(context, imageEmpty, x, y, width, height);
  // Written as a negation so that a NaN percent also stops here.
  if (!(percent > 0.0)) return;
  // The end of the filled part, counted from x: a barRange.x of 10, a barRange.width of 180 and
  // percent 0.5 give 100.
  float fill = std::min(static_cast<float>(percent) * barRange.width + barRange.x, width);
  DrawImageFrom(context, imageFull, x, y, {0.0f, 0.0f, fill, height}, fill, height);
  if (percent < 1.0) {
    // leadBox.x is relative to the end of the fill, and the lead may not start before the bar
    // does. With fill 14, barRange.x 10 and a lead box at -8, 16 wide, leadX is 10 instead of 6
    // and shown is 12, so the first 4 units of the picture are cut off.
    float leadX = std::max(barRange.x, fill + leadBox.x);
    float shown = leadBox.x + leadBox.width + fill - leadX;
    // Only a lead with some width is drawn: a bar whose lead would start
    // past its own end has nothing to show.
    if (shown > 0.0f)
      DrawImageFrom(context, imageLead, x + leadX, y + leadBox.y + barRange.y,
                    {leadBox.width - shown, 0.0f, shown, leadBox.height}, shown, leadBox.height);
  }
}

// Goes from back to front. imageBounds is used without adding x and y, so it has to hold the final
// position by now.
void Selectable::Draw(DrawContext& context) {
  if (imageBackground)
    DrawImage(context, imageBackground, imageBounds.x, imageBounds.y, imageBounds.width, imageBounds.height);
  if (imageSelected && selected)
    DrawImage(context, imageSelected, imageBounds.x, imageBounds.y, imageBounds.width, imageBounds.height);
  if (label) label->Draw(context);
}

}  // namespace ui
