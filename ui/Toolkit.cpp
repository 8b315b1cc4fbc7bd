/*
 * Keeps the state the toolkit shares across the process: the resolvers, the resources and the
 * default face in one static object, and the images in a cache of their own. Resources are
 * callbacks the program may replace, and FillDefaults supplies stand-by answers for empty ones.
 * GetImage uses them to find and load a file at the first request for a name. The cache has a
 * mutex, while the other state is used without a lock.
 */
#include "ui/Toolkit.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/Mutex.h"
#include "platform/Bundle.h"
#include "platform/WholeFile.h"
#include "platform/gui/Bitmap.h"

namespace ui {

const char* const kBuiltinFace = "Kobrinth";

namespace {

struct ToolkitState {
  Resolver textResolver;
  Resolver assetResolver;
  Resources resources;
  std::string defaultFace = kBuiltinFace;
};

ToolkitState& State() {
  static ToolkitState state;
  return state;
}

std::string BundleResourcePath(const std::string& fileName) {
  std::string bundle = Kobrinth::Platform::MainBundlePath();
  // Takes plain file names: a slash or ".." would lead out of the Resources folder. The file is
  // then opened to learn whether it is there, so a caller gets a path that could be opened or an
  // empty string.
  if (bundle.empty() || fileName.empty() || fileName.find('/') != std::string::npos || fileName == "..") return {};
  std::string path = bundle + "/Contents/Resources/" + fileName;
  std::ifstream probe(path, std::ios::binary);
  return probe ? path : std::string();
}

std::string ReadJsonResource(const std::string& name) {
  std::string path = GetResources().resourcePath(name + ".json");
  if (path.empty()) throw std::runtime_error("Missing JSON resource: " + name);
  std::string text;
  if (Kobrinth::Platform::ReadWholeFile(path, SIZE_MAX, Kobrinth::Platform::Links::kFollow, text) !=
      Kobrinth::Platform::WholeFile::kRead)
    throw std::runtime_error("Cannot read JSON resource: " + name);
  return text;
}

PictureRef LoadPictureFile(const std::string& name, const std::string& path) {
  auto bitmap = Kobrinth::Platform::Gui::LoadBitmap(path);
  if (!bitmap) return nullptr;
  auto picture = std::make_shared<Picture>();
  picture->name = name;
  picture->width = bitmap->Width();
  picture->height = bitmap->Height();
  picture->bitmap = std::move(bitmap);
  return picture;
}

// openUrl gets no default and stays empty, so a caller has to test it before calling.
void FillDefaults(Resources& r) {
  if (!r.resourcePath) r.resourcePath = BundleResourcePath;
  if (!r.loadJson) r.loadJson = ReadJsonResource;
  if (!r.languageList) r.languageList = [] { return std::vector<std::string>(); };
  if (!r.languageNames) r.languageNames = [] { return std::map<std::string, std::string>(); };
  if (!r.firstValidFont) r.firstValidFont = [](const std::string&) { return std::string(); };
  if (!r.currentLocale) r.currentLocale = [] { return std::string("enUS"); };
  if (!r.loadPicture) r.loadPicture = LoadPictureFile;
}

struct ImageCache {
  Kobrinth::Lock::Mutex mutex;
  std::map<std::string, PictureRef> entries;
  int loads = 0;
};

ImageCache& Cache() {
  static ImageCache* cache = new ImageCache;  // lives for the process
  return *cache;
}

}  // namespace

void SetTextResolver(Resolver resolver) { State().textResolver = std::move(resolver); }
void SetAssetResolver(Resolver resolver) { State().assetResolver = std::move(resolver); }

void ResolveText(const std::string& key, std::string& out) {
  if (key.empty()) return;
  out = State().textResolver(key);
}

std::string ResolveAssetName(const std::string& name) { return State().assetResolver(name); }

void SetResources(Resources resources) {
  FillDefaults(resources);
  State().resources = std::move(resources);
}

const Resources& GetResources() {
  Resources& r = State().resources;
  // An empty loadJson means that SetResources has not run yet, since it fills that member in.
  if (!r.loadJson) FillDefaults(r);
  return r;
}

// DefaultFace keeps returning the stored answer, so this has to run again when the locale or the
// resources change.
void RefreshDefaultFace() {
  const Resources& r = GetResources();
  std::string face = r.firstValidFont(r.currentLocale());
  State().defaultFace = face.empty() ? kBuiltinFace : face;
}

const std::string& DefaultFace() { return State().defaultFace; }

PictureRef GetImage(const std::string& name) {
  ImageCache& cache = Cache();
  // Held through the load, so that two threads asking for the same name load it once.
  std::lock_guard<Kobrinth::Lock::Mutex> guard(cache.mutex);
  auto found = cache.entries.find(name);
  if (found != cache.entries.end()) return found->second;
  const Resources& r = GetResources();
  PictureRef picture;
  std::string path = r.resourcePath(name);
  ++cache.loads;
  if (!path.empty()) picture = r.loadPicture(name, path);
  // A null result is stored as well, so later calls for a missing image return null without
  // another search.
  cache.entries[name] = picture;
  return picture;
}

void ClearImageCache() {
  ImageCache& cache = Cache();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(cache.mutex);
  // Pictures still held by elements live on; the cache drops its own references.
  cache.entries.clear();
  cache.loads = 0;
}

int ImageLoadCount() {
  ImageCache& cache = Cache();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(cache.mutex);
  return cache.loads;
}

}  // namespace ui
