/*
 * Wraps cairo image surfaces and fills them from image files decoded by gdk-pixbuf. LoadBitmap
 * turns the decoder's straight-alpha bytes into cairo's premultiplied 32-bit pixels and passes the
 * surface to Bitmap::Adopt, whose Bitmap destroys it in the end. PixelAt goes the other way and
 * returns straight-alpha colour.
 */
#include "platform/gui/Bitmap.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace Kobrinth::Platform::Gui {

Bitmap::~Bitmap() {
  if (surface_) cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
}

std::shared_ptr<Bitmap> Bitmap::Adopt(void* surface) {
  auto* s = static_cast<cairo_surface_t*>(surface);
  // The caller's reference is taken over in either case: a surface in an error state is destroyed
  // here, so the caller must not release it again.
  if (!s || cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    if (s) cairo_surface_destroy(s);
    return nullptr;
  }
  std::shared_ptr<Bitmap> bitmap(new Bitmap);
  bitmap->surface_ = s;
  bitmap->width_ = cairo_image_surface_get_width(s);
  bitmap->height_ = cairo_image_surface_get_height(s);
  return bitmap;
}

uint32_t Bitmap::PixelAt(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  auto* s = static_cast<cairo_surface_t*>(surface_);
  // Drawing still pending must reach the memory before it is read directly.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // Expects four bytes a pixel with alpha on top, as in CAIRO_FORMAT_ARGB32.
  uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  uint32_t a = p >> 24;
  if (a == 0) return 0;
  // Divides the alpha out again, rounding to nearest: 64 at alpha 128 gives (16320 + 64) / 128 =
  // 128. Alpha 0 has returned above, so the divisor is never 0.
  auto un = [a](uint32_t c) { return static_cast<uint32_t>((c * 255 + a / 2) / a); };
  uint32_t r = un((p >> 16) & 0xff), g = un((p >> 8) & 0xff), b = un(p & 0xff);
  return (a << 24) | (r << 16) | (g << 8) | b;
}

std::shared_ptr<const Bitmap> LoadBitmap(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return nullptr;
  }
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // On failure cairo returns an error surface, not null; it has no pixels to write, and Adopt
  // turns it into a null result.
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      channels >= 3) {
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    int dstStride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      // Rows may be padded, and differently in source and target, so each row starts from its own
      // stride.
      const guchar* in = src + y * srcStride;
      auto* out = reinterpret_cast<uint32_t*>(dst + y * dstStride);
      for (int x = 0; x < width; ++x) {
        uint32_t r = in[0], g = in[1], b = in[2], a = alpha ? in[3] : 255;
        // Premultiplies with rounding: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Opaque
        // pixels keep their values.
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
        out[x] = (a << 24) | (r << 16) | (g << 8) | b;
        in += channels;
      }
    }
    // Tells cairo that the pixels changed behind its back, so that it drops anything cached from
    // before.
    cairo_surface_mark_dirty(surface);
  }
  g_object_unref(pixbuf);
  return Bitmap::Adopt(surface);
}

}  // namespace Kobrinth::Platform::Gui
