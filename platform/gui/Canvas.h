#pragma once
// Drawing over cairo and pango: bitmaps and text into a cairo context, in the
// context's own coordinates (origin top left, y downwards).  An ImageCanvas
// draws offscreen into pixels that can be probed and written as PNG; no
// display is needed for it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/Bitmap.h"

namespace Kobrinth::Platform::Gui {

struct CanvasRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct CanvasColor {
  double r = 0, g = 0, b = 0, a = 1;
};

enum class CanvasLineBreak { WordWrap, Clip, TruncateMiddle };

struct CanvasTextStyle {
  std::string face;
  double size = 12;  // pixels
  CanvasColor color;
  CanvasLineBreak lineBreak = CanvasLineBreak::WordWrap;
  bool center = false;
};

class Canvas {
 public:
  // Borrows a cairo context (cairo_t*) for the canvas's life.
  explicit Canvas(void* cairoContext);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Clears the whole target to fully transparent.
  void Clear();
  // The source rect (pixels, top left origin) of the bitmap into the
  // destination rect, source-over with the opacity.
  void DrawBitmap(const Bitmap& bitmap, const CanvasRect& destination, const CanvasRect& source, double opacity);
  // The text laid out from the rect's top left, clipped to the rect.
  void DrawText(const std::string& text, const CanvasTextStyle& style, const CanvasRect& rect);
  // The laid-out size of the text in `width` (<= 0: unbounded).
  void MeasureText(const std::string& text, const CanvasTextStyle& style, double width, double& outWidth,
                   double& outHeight);
  // Ascender (positive) and descender (negative) of the font.
  void FontMetrics(const std::string& face, double size, double& ascender, double& descender);

 private:
  void* cr_;
  void* layout_;  // PangoLayout*
};

class ImageCanvas {
 public:
  ImageCanvas(int32_t width, int32_t height);
  ~ImageCanvas();
  ImageCanvas(const ImageCanvas&) = delete;
  ImageCanvas& operator=(const ImageCanvas&) = delete;

  Canvas& GetCanvas() { return *canvas_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // 0xAARRGGBB, not premultiplied.
  uint32_t PixelAt(int32_t x, int32_t y);
  bool WritePng(const std::string& path);

 private:
  int32_t width_, height_;
  void* surface_;
  void* cr_;
  std::unique_ptr<Canvas> canvas_;
};

// The pixel (0xAARRGGBB) of a PNG file, for tests and probes; false when the
// file cannot be read or the point lies outside.
bool ReadPngPixel(const std::string& path, int32_t x, int32_t y, uint32_t& out);
// Width and height of a PNG file.
bool ReadPngSize(const std::string& path, int32_t& width, int32_t& height);

}  // namespace Kobrinth::Platform::Gui
