/*
 * Adapts the GuiServices interface to the program's settings, string tables, preferences,
 * analytics and platform helpers. Most calls pass straight through, so the adapter's only state of
 * its own is a shared Locator. That locator may be null, and it matters to just two calls: the
 * error address and the bundle search. The factory at the end hands the adapter out as the
 * interface type, which keeps the concrete class local.
 */
#include "bootstrapper/GuiServices.h"

#include "bootstrapper/Analytics.h"
#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/Process.h"

namespace Bootstrapper {

namespace {

// The host of a service address: "http://redirect.corvane.net:80/x" gives
// "redirect.corvane.net:80".
std::string HostOf(const std::string& url) {
  std::string rest = url;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  // The scheme must be gone by now, or this search would stop at the slashes of "://" and leave
  // "http:". In the example "://" is found at 4, the text from 7 on is kept, and the cut falls
  // before "/x". An address without a scheme or path passes through whole.
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  return rest;
}

// Forwards to the program's settings, string tables, preferences, free-space
// query and analytics reports.
class DefaultGuiServices final : public GuiServices {
 public:
  explicit DefaultGuiServices(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

  std::string GetString(const std::string& key) override { return Localization::GetString(key); }
  std::string GetLocale() override { return Localization::GetLocale(); }
  void SetLocale(const std::string& locale) override { Localization::SetLocale(locale); }
  std::string FormatByteSize(uint64_t size, bool dashIfZero) override {
    return Localization::FormatByteSize(size, dashIfZero);
  }
  bool MapResourceName(std::string& name) override { return Settings::Instance().MapResourceName(name); }
  bool IsPyrrantTool() override { return Settings::Instance().IsPyrrantTool(); }
  bool HasGameMap() override { return Settings::Get().hasGameMap; }
  bool HasInterstitialScreen() override { return Settings::Instance().HasInterstitialScreen(); }
  std::string GetRedirectHost() override { return HostOf(Settings::Instance().GetRedirectServiceUrl()); }
  std::string MakeErrorUrl(const std::string& codeText) override {
    // The locator's locale wins; a null locator or an empty locale falls back to the string
    // tables' locale.
    std::string locale = locator_ && !locator_->locale.empty() ? locator_->locale : Localization::GetLocale();
    return Bootstrapper::MakeErrorUrl(locale, codeText);
  }
  void SetPreference(const std::string& section, const std::string& key, const std::string& value) override {
    // The namespace qualifier is essential: unqualified, the name would find this method and
    // recurse without end.
    Bootstrapper::SetPreference(section, key, value);
  }
  uint64_t GetAvailableSpace(const std::string& path) override { return Bootstrapper::GetAvailableSpace(path); }
  bool OpenURL(const std::string& address) override { return Kobrinth::Mac::OpenURL(address.c_str()); }
  int32_t FindVersionedBundle(int32_t kindMask) override {
    // Without a locator the answer is -1.
    return locator_ ? locator_->FindVersionedBundle(kindMask) : -1;
  }
  void ReportInstallStep(const std::string& step, const std::string& page, int32_t v1, int32_t v2) override {
    Analytics::ReportInstallStep(step, page, v1, v2);
  }
  void ReportErrorString(int32_t kind, const std::string& code, const std::string& additional) override {
    // The cast checks nothing, so callers must pass a valid ErrorKind value.
    Analytics::ReportErrorString(static_cast<Analytics::ErrorKind>(kind), code, additional);
  }
  void ReportStop() override { Analytics::ReportStop(); }

 private:
  std::shared_ptr<Locator> locator_;
};

}  // namespace

std::shared_ptr<GuiServices> CreateDefaultGuiServices(std::shared_ptr<Locator> locator) {
  return std::make_shared<DefaultGuiServices>(std::move(locator));
}

}  // namespace Bootstrapper
