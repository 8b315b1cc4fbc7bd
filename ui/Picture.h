#pragma once
// A loaded image as the toolkit holds it: its resource name, its size in
// pixels (one pixel per window point) and the platform's pixels, which only
// the drawing context behind the window reads.  Pictures are shared and never
// change after loading.

#include <cstdint>
#include <memory>
#include <string>

namespace Kobrinth::Platform::Gui {
class Bitmap;
}

namespace ui {

struct Picture {
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<const Kobrinth::Platform::Gui::Bitmap> bitmap;  // null for a picture without pixels (tests)
};

using PictureRef = std::shared_ptr<const Picture>;

}  // namespace ui
