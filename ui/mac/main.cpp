// The bootstrapper's program: the window shell's main.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/ProgramEntry.h"
#include "platform/gui/Shell.h"
#include "ui/mac/MacApp.h"

namespace {

// Without a display the program runs under a virtual one: it starts itself
// again through xvfb-run (once; KOB_NO_XVFB=1 turns this off).
void RunUnderVirtualDisplay(int argc, char** argv) {
  if (std::getenv("KOB_NO_XVFB") || std::getenv("KOB_UNDER_XVFB")) return;
  setenv("KOB_UNDER_XVFB", "1", 1);
  std::vector<char*> args;
  static char xvfb[] = "xvfb-run";
  static char automatic[] = "-a";
  args.push_back(xvfb);
  args.push_back(automatic);
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp(args[0], args.data());
}

}  // namespace

int main(int argc, char** argv) {
  // The user's file-creation mask is kept (files that others must read get
  // their modes where they are created).
  Bootstrapper::InitializeProcess();
  if (!Kobrinth::Platform::Gui::Initialize(&argc, &argv)) {
    RunUnderVirtualDisplay(argc, argv);
    std::fprintf(stderr, "No display to show the window on (and xvfb-run could not be started)\n");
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
