// The bootstrapper's program: the window shell's main.

#include <cstdio>
#include <utility>

#include "bootstrapper/ProgramEntry.h"
#include "platform/gui/Shell.h"
#include "ui/mac/MacApp.h"

int main(int argc, char** argv) {
  // The user's file-creation mask is kept (files that others must read get
  // their modes where they are created).
  Bootstrapper::InitializeProcess();
  if (!Kobrinth::Platform::Gui::Initialize(&argc, &argv)) {
    std::fprintf(stderr, "No display to show the window on (DISPLAY is not set or cannot be opened)\n");
    return 1;
  }
  Bootstrapper::InstallProgramResources();
  Bootstrapper::BootstrapperAppDelegate delegate;
  Bootstrapper::GuiDependencies dependencies;
  dependencies.makeDriver = Bootstrapper::CreateBootstrapDriver;
  delegate.AwakeFromNib(std::move(dependencies));
  delegate.ApplicationDidFinishLaunching();
  Kobrinth::Platform::Gui::RunMainLoop();
  delegate.ApplicationWillTerminate();
  return delegate.ExitCode();
}
