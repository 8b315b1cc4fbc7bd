#include "bootstrapper/GuiServices.h"

#include <stdexcept>

namespace Bootstrapper {

namespace {

// Forwards to the program's own settings, strings, preferences and
// analytics.  Until those are part of the build the answers are the plain
// ones: keys in braces, no settings set, nothing reported.
class DefaultGuiServices final : public GuiServices {
 public:
  explicit DefaultGuiServices(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

  std::string GetString(const std::string& key) override { return "{" + key + "}"; }
  std::string GetLocale() override { return locale_; }
  void SetLocale(const std::string& locale) override { locale_ = locale; }
  std::string FormatByteSize(uint64_t size, bool dashIfZero) override {
    if (size == 0 && dashIfZero) return "--";
    return std::to_string(size);
  }
  bool MapResourceName(std::string&) override { return false; }
  bool IsPyrrantTool() override { return false; }
  bool HasGameMap() override { return false; }
  bool HasInterstitialScreen() override { return false; }
  std::string GetRedirectHost() override { return "redirect.corvane.net"; }
  void SetPreference(const std::string&, const std::string&, const std::string&) override {}
  uint64_t GetAvailableSpace(const std::string&) override { return 0; }
  bool OpenURL(const std::string&) override { return false; }
  int32_t FindVersionedBundle(int32_t) override { return -1; }
  void ReportInstallStep(const std::string&, const std::string&, int32_t, int32_t) override {}
  void ReportErrorString(int32_t, const std::string&, const std::string&) override {}
  void ReportStop() override {}

 private:
  std::shared_ptr<Locator> locator_;
  std::string locale_ = "enUS";
};

}  // namespace

std::shared_ptr<GuiServices> CreateDefaultGuiServices(std::shared_ptr<Locator> locator) {
  return std::make_shared<DefaultGuiServices>(std::move(locator));
}

}  // namespace Bootstrapper
