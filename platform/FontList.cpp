#include "platform/FontList.h"

#include <fontconfig/fontconfig.h>

namespace Kobrinth::Platform {

bool IsFontFamilyInstalled(const std::string& family) {
  if (family.empty()) return false;
  // The library's current configuration (loaded on first use, shared with
  // the drawing layers); its font list is asked anew on every call.
  if (!FcInit()) return false;
  bool found = false;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = (pattern && objects) ? FcFontList(nullptr, pattern, objects) : nullptr;
  if (fonts) {
    for (int i = 0; i < fonts->nfont && !found; ++i) {
      FcChar8* name = nullptr;
      // A font may carry its family under several names (one per language).
      for (int n = 0; !found && FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
        found = family == reinterpret_cast<const char*>(name);
      }
    }
    FcFontSetDestroy(fonts);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  return found;
}

}  // namespace Kobrinth::Platform
