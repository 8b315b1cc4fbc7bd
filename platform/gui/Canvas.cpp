/*
 * Draws text and bitmaps through a cairo context, with one pango layout that every text call
 * restyles and reuses. ApplyStyle prepares that layout, and drawing, measuring and font metrics
 * then read from it, so no result depends on which of them ran before. The offscreen variant owns
 * an image surface and a context and puts an ordinary canvas on top, so window and offscreen
 * drawing share the same code. Pixel probes go through Bitmap, which turns cairo's premultiplied
 * storage into plain colour values.
 */
#include "platform/gui/Canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

namespace Kobrinth::Platform::Gui {

namespace {

cairo_t* Cr(void* p) { return static_cast<cairo_t*>(p); }
PangoLayout* Layout(void* p) { return static_cast<PangoLayout*>(p); }

// The layout outlives the call, so ellipsizing and width are set afresh each time; otherwise a
// middle-truncated text would leave its ellipsis mode to the next one. A width of zero or less
// means unbounded.
void ApplyStyle(PangoLayout* layout, const std::string& text, const CanvasTextStyle& style, double width) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, style.face.empty() ? "Sans" : style.face.c_str());
  double size = style.size > 0 ? style.size : 12;
  // An absolute size counts in device units rather than points, so the screen's DPI does not
  // change it. Pango takes 1024 units to the pixel: size 12 is passed as 12288.
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so this one can go at once.
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_alignment(layout, style.center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    switch (style.lineBreak) {
      // Breaks between words, and inside a word only when it is too long for a line of its own.
      case CanvasLineBreak::WordWrap: pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR); break;
      case CanvasLineBreak::Clip:
        // No wrapping: lines run on and are cut at the rect's edge.  Pango
        // centres only within a set width, so keep it for centred text.
        if (!style.center) pango_layout_set_width(layout, -1);
        break;
      case CanvasLineBreak::TruncateMiddle: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
    }
  } else {
    pango_layout_set_width(layout, -1);
  }
}

}  // namespace

Canvas::Canvas(void* cairoContext) : cr_(cairoContext) {
  // The canvas holds its own reference, so the context stays valid until the destructor drops it.
  cairo_reference(Cr(cr_));
  layout_ = pango_cairo_create_layout(Cr(cr_));
}

Canvas::~Canvas() {
  g_object_unref(Layout(layout_));
  cairo_destroy(Cr(cr_));
}

void Canvas::Clear() {
  cairo_t* cr = Cr(cr_);
  cairo_save(cr);
  // SOURCE replaces the pixels. With the default OVER operator, painting with alpha 0 would change
  // nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 1, 1, 1, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void Canvas::DrawBitmap(const Bitmap& bitmap, const CanvasRect& dst, const CanvasRect& src, double opacity) {
  // Besides skipping empty work, this keeps the divisions by the source size below from dividing
  // by zero.
  if (dst.width <= 0 || dst.height <= 0 || src.width <= 0 || src.height <= 0) return;
  cairo_t* cr = Cr(cr_);
  cairo_save(cr);
  // The clip is set before the scaling, while coordinates are still the canvas's own. It also
  // bounds the paint, which would otherwise cover the whole target because of the padding set
  // below.
  cairo_rectangle(cr, dst.x, dst.y, dst.width, dst.height);
  cairo_clip(cr);
  cairo_translate(cr, dst.x, dst.y);
  // Maps source pixels onto the destination. With source x 10, width 20 and destination x 100,
  // width 40 the scale is 2, so source pixel 15 lands at 100 + (15 - 10) * 2 = 110.
  cairo_scale(cr, dst.width / src.width, dst.height / src.height);
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(bitmap.Surface()), -src.x, -src.y);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Smoothing at the bitmap's border repeats the edge pixels instead of blending in transparency,
  // which would leave a faint rim.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
}

void Canvas::DrawText(const std::string& text, const CanvasTextStyle& style, const CanvasRect& rect) {
  if (text.empty() || rect.width <= 0 || rect.height <= 0) return;
  cairo_t* cr = Cr(cr_);
  PangoLayout* layout = Layout(layout_);
  ApplyStyle(layout, text, style, rect.width);
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, style.color.r, style.color.g, style.color.b, style.color.a);
  cairo_move_to(cr, rect.x, rect.y);
  // Brings the layout in line with the context's present transformation, which may have changed
  // since the layout was made.
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

void Canvas::MeasureText(const std::string& text, const CanvasTextStyle& style, double width, double& outWidth,
                         double& outHeight) {
  PangoLayout* layout = Layout(layout_);
  ApplyStyle(layout, text, style, width);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  if (style.center && width > 0) {
    // A centred layout's logical box starts where the line starts.
    pango_layout_set_width(layout, -1);
    pango_layout_get_extents(layout, nullptr, &logical);
  }
  // Pango units go back to pixels here; 15360 units are 15 pixels.
  outWidth = static_cast<double>(logical.width) / PANGO_SCALE;
  outHeight = static_cast<double>(logical.height) / PANGO_SCALE;
}

void Canvas::FontMetrics(const std::string& face, double size, double& ascender, double& descender) {
  PangoLayout* layout = Layout(layout_);
  CanvasTextStyle style;
  style.face = face;
  style.size = size;
  ApplyStyle(layout, "Ag", style, -1);
  PangoContext* context = pango_layout_get_context(layout);
  const PangoFontDescription* font = pango_layout_get_font_description(layout);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
  ascender = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
  // Pango gives the descent as a positive distance below the baseline; the sign is turned here, so
  // 3072 units become -3.
  descender = -static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
  pango_font_metrics_unref(metrics);
}

ImageCanvas::ImageCanvas(int32_t width, int32_t height) : width_(width), height_(height) {
  // The surface is at least one pixel each way, while Width() and Height() go on reporting the
  // sizes asked for.
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width > 0 ? width : 1, height > 0 ? height : 1);
  cr_ = cairo_create(static_cast<cairo_surface_t*>(surface_));
  canvas_ = std::make_unique<Canvas>(cr_);
}

ImageCanvas::~ImageCanvas() {
  canvas_.reset();
  cairo_destroy(Cr(cr_));
  cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
}

uint32_t ImageCanvas::PixelAt(int32_t x, int32_t y) {
  auto* s = static_cast<cairo_surface_t*>(surface_);
  cairo_surface_flush(s);
  // Adopt takes over one reference and the temporary bitmap releases it, so an extra one keeps
  // this canvas's surface alive.
  cairo_surface_reference(s);
  auto bitmap = Bitmap::Adopt(s);
  return bitmap ? bitmap->PixelAt(x, y) : 0;
}

bool ImageCanvas::WritePng(const std::string& path) {
  auto* s = static_cast<cairo_surface_t*>(surface_);
  cairo_surface_flush(s);
  return cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool ReadPngPixel(const std::string& path, int32_t x, int32_t y, uint32_t& out) {
  auto bitmap = LoadBitmap(path);
  // The bounds are tested here because PixelAt gives 0 outside, which a transparent pixel inside
  // may give as well.
  if (!bitmap || x < 0 || y < 0 || x >= bitmap->Width() || y >= bitmap->Height()) return false;
  out = bitmap->PixelAt(x, y);
  return true;
}

bool ReadPngSize(const std::string& path, int32_t& width, int32_t& height) {
  auto bitmap = LoadBitmap(path);
  if (!bitmap) return false;
  width = bitmap->Width();
  height = bitmap->Height();
  return true;
}

}  // namespace Kobrinth::Platform::Gui
