#pragma once
// The controller's two seams to the rest of the bootstrapper:
//
// - GuiDriver: what the controller asks of the driver (Bootstrap).  The
//   program's driver is adapted to it by CreateBootstrapDriver; tests give a
//   recording one.
// - GuiServices: the process-wide services the screens use (strings and
//   locale, settings, preferences, analytics reports, free space, the
//   browser).  DefaultGuiServices forwards to the program's own objects.
//
// Both are called on the GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

class GuiController;
class Locator;

class GuiDriver {
 public:
  virtual ~GuiDriver() = default;
  // Starts the worker thread "Bootstrapper".
  virtual void Start() = 0;
  // Sets the driver's next state to exiting; true when its thread has stopped.
  virtual bool RequestExit() = 0;
  // The controller's quit flag was set (any thread): a waiting worker sees it now.
  virtual void NoticeQuit() {}
  // The worker thread has started and not yet ended.
  virtual bool IsThreadRunning() = 0;
  // The run is a setup run (not a launcher run).
  virtual bool IsSetupMode() = 0;
  virtual std::shared_ptr<Locator> GetLocator() = 0;
  // The user confirmed the language: the worker resumes.
  virtual void OnLocaleSelected() = 0;
  virtual void SetCreateShortcut(bool create) = 0;
  virtual void FinishInstallConfiguration() = 0;
  // The user chose an install folder (the full path of the product folder).
  virtual void SetInstallFormInfo(const std::string& installPath) = 0;
};

// Creates the program's driver for the controller (the driver keeps the raw
// pointer; the controller outlives it).  Defined beside the driver.
std::shared_ptr<GuiDriver> CreateBootstrapDriver(GuiController* controller);

class GuiServices {
 public:
  virtual ~GuiServices() = default;

  // Strings and locale.
  virtual std::string GetString(const std::string& key) = 0;  // "{key}" when missing
  virtual std::string GetLocale() = 0;
  virtual void SetLocale(const std::string& locale) = 0;
  virtual std::string FormatByteSize(uint64_t size, bool dashIfZero) = 0;

  // Settings.
  // Replaces `name` by its resource-map value and answers true, or answers false.
  virtual bool MapResourceName(std::string& name) = 0;
  virtual bool IsPyrrantTool() = 0;
  virtual bool HasGameMap() = 0;
  virtual bool HasInterstitialScreen() = 0;
  // The host of the redirect service's web pages.
  virtual std::string GetRedirectHost() = 0;
  // The help page of an error code for the current locale.
  virtual std::string MakeErrorUrl(const std::string& codeText) = 0;

  // Preferences and the system.
  virtual void SetPreference(const std::string& section, const std::string& key, const std::string& value) = 0;
  virtual uint64_t GetAvailableSpace(const std::string& path) = 0;
  virtual bool OpenURL(const std::string& address) = 0;
  // The Agent version the locator finds for a bundle kind (-1 when none).
  virtual int32_t FindVersionedBundle(int32_t kindMask) = 0;

  // Analytics (error kinds: 0 impression, 1 click-through, 2 invisible).
  virtual void ReportInstallStep(const std::string& step, const std::string& page, int32_t version1,
                                 int32_t version2) = 0;
  virtual void ReportErrorString(int32_t kind, const std::string& errorCode, const std::string& additional) = 0;
  virtual void ReportStop() = 0;
};

// The services of the running program.
std::shared_ptr<GuiServices> CreateDefaultGuiServices(std::shared_ptr<Locator> locator);

}  // namespace Bootstrapper
