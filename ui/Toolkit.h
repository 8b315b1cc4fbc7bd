#pragma once
// Process-wide state of the toolkit: the default font family, the text and
// image-name resolvers, the resources the layout loader reads (layouts,
// languages, fonts) and the image cache.
//
// The resolvers and resources are set once by the window shell before the
// first screen loads, on the GUI thread; the image cache may be used from any
// thread (it has its own recursive mutex).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/Picture.h"

namespace ui {

// The built-in default font family.
extern const char* const kBuiltinFace;  // "Kobrinth"

using Resolver = std::function<std::string(const std::string&)>;

void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);
// Empty key: `out` unchanged.  Otherwise out = text resolver(key); an empty
// resolver throws std::bad_function_call.
void ResolveText(const std::string& key, std::string& out);
// The image-name resolver's answer for `name` (empty resolver: throws).
std::string ResolveAssetName(const std::string& name);

// What the loader and the default face read from the program.
struct Resources {
  // The text of the JSON resource `name` (e.g. "screen.splash"); throws
  // std::runtime_error when the bundle lacks it.
  std::function<std::string(const std::string& name)> loadJson;
  std::function<std::vector<std::string>()> languageList;
  std::function<std::map<std::string, std::string>()> languageNames;
  // The first installed font family of a locale's font list, or "".
  std::function<std::string(const std::string& locale)> firstValidFont;
  std::function<std::string()> currentLocale;
  // The file path of a bundle resource ("name.ext"), or "" when missing.
  std::function<std::string(const std::string& fileName)> resourcePath;
  // Opens an address in the default browser (a link without a handler).
  std::function<bool(const std::string& address)> openUrl;
  // Loads an image file; null when it cannot be read.
  std::function<PictureRef(const std::string& name, const std::string& path)> loadPicture;
};
// Members left empty get the main bundle's answers (Contents/Resources) and
// no languages or fonts.
void SetResources(Resources resources);
const Resources& GetResources();

// The current default family: the first installed family of the current
// locale's font list, or the built-in one.
void RefreshDefaultFace();
const std::string& DefaultFace();

// The image cache: loads "base.ext" from the bundle once per name (a missing
// image is remembered as none).
PictureRef GetImage(const std::string& name);
// Tests: forget every cached image and count loads.
void ClearImageCache();
int ImageLoadCount();

}  // namespace ui
