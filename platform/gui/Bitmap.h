#pragma once
// Images for the window: pixels loaded from PNG files (gdk-pixbuf) and kept
// as cairo image surfaces, ready to draw.  A bitmap never changes after
// loading; it may be shared between threads for reading.

#include <cstdint>
#include <memory>
#include <string>

namespace Kobrinth::Platform::Gui {

class Bitmap {
 public:
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // The cairo surface (cairo_surface_t*), owned by the bitmap.
  void* Surface() const { return surface_; }
  // One pixel as 0xAARRGGBB, not premultiplied; 0 outside.
  uint32_t PixelAt(int32_t x, int32_t y) const;

  // Takes over a cairo image surface (ARGB32).
  static std::shared_ptr<Bitmap> Adopt(void* surface);

 private:
  Bitmap() = default;
  void* surface_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// Loads an image file; null (and nothing thrown) when it cannot be read.
std::shared_ptr<const Bitmap> LoadBitmap(const std::string& path);

}  // namespace Kobrinth::Platform::Gui
