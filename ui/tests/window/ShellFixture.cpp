// The window shell with a scripted driver in place of the bootstrapper's
// work, for the window tests under Xvfb.  The resources are read from the
// folder named by KOB_FIXTURE_RESOURCES (strings, layouts, images,
// settings); the first argument picks the run:
//   language  the driver asks for the language screen at start
//   error     the driver posts an error at start
//   bootstrap nothing: the bootstrap screen
//   install   an install form (too little space) for the folder
//             KOB_FIXTURE_INSTALL_DIR; a chosen folder gets a valid form, the
//             install button the install screen at 45 %
// The driver's thread never runs, so the program ends as soon as the
// controller reaches its shutdown state.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "platform/gui/Shell.h"
#include "ui/mac/MacApp.h"

namespace {

struct ScriptedDriver : Bootstrapper::GuiDriver {
  explicit ScriptedDriver(Bootstrapper::GuiController* c, std::string mode) : controller(c), mode(std::move(mode)) {}
  void Start() override {
    if (mode == "language") controller->requestedUiState = Bootstrapper::UISTATE_RUNNING_LANGUAGE;
    if (mode == "install") {
      const char* dir = std::getenv("KOB_FIXTURE_INSTALL_DIR");
      PostForm(std::string(dir ? dir : "/tmp") + "/Corvane", 801);
    }
    if (mode == "error")
      controller->PostError("BTS0005", "The setup files could not be downloaded. Check your connection and try again.",
                            false);
  }
  bool RequestExit() override { return true; }
  bool IsThreadRunning() override { return false; }
  bool IsSetupMode() override { return true; }
  std::shared_ptr<Bootstrapper::Locator> GetLocator() override { return nullptr; }
  void OnLocaleSelected() override {
    std::printf("locale selected: %s\n", Bootstrapper::Localization::GetLocale().c_str());
    std::fflush(stdout);
  }
  void SetCreateShortcut(bool create) override { std::printf("shortcut: %d\n", create ? 1 : 0); }
  void FinishInstallConfiguration() override {
    std::printf("install confirmed\n");
    std::fflush(stdout);
    Bootstrapper::GuiController* c = controller;
    controller->PostTask([c] {
      c->requestedUiState = Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS;
      c->PostTask([c] { c->SetProgressZone(Bootstrapper::ZONE_INSTALLCLIENT_WEB, 0.5f); });
    });
  }
  void SetInstallFormInfo(const std::string& path) override {
    std::printf("install path: %s\n", path.c_str());
    std::fflush(stdout);
    PostForm(path, 0);
  }

  void PostForm(const std::string& installPath, int32_t code) {
    Bootstrapper::InstallFormInfo form;
    form.installPath = installPath;
    auto slash = installPath.rfind('/');
    form.installLocation = slash == std::string::npos ? installPath : installPath.substr(0, slash);
    form.productFolderName = "Corvane";
    form.requiredSpace = 1200000000;
    form.validationCode = code;
    Bootstrapper::GuiController* c = controller;
    controller->PostTask([c, form] { c->OnInstallForm(form); });
  }

  Bootstrapper::GuiController* controller;
  std::string mode;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "bootstrap";
  if (const char* folder = std::getenv("KOB_FIXTURE_RESOURCES"))
    Bootstrapper::SetBundleResourceFolderForTesting(folder);
  if (!Kobrinth::Platform::Gui::Initialize(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Bootstrapper::Localization::SetLocale("enUS");
  Bootstrapper::InstallProgramResources();
  Bootstrapper::BootstrapperAppDelegate delegate;
  Bootstrapper::GuiDependencies dependencies;
  dependencies.makeDriver = [mode](Bootstrapper::GuiController* c) {
    return std::make_shared<ScriptedDriver>(c, mode);
  };
  delegate.AwakeFromNib(std::move(dependencies));
  delegate.ApplicationDidFinishLaunching();
  Kobrinth::Platform::Gui::RunMainLoop();
  delegate.ApplicationWillTerminate();
  std::printf("terminated\n");
  return delegate.ExitCode();
}
