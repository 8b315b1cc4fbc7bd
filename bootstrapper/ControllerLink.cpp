// The controller's adapter for the Agent orchestration: quit flag, progress,
// the updating-wait mark, and the two tasks the install context posts.

#include <memory>

#include "bootstrapper/GuiController.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "bootstrapper/States.h"

namespace Bootstrapper {

namespace {

class GuiControllerLink : public ControllerLink {
 public:
  explicit GuiControllerLink(GuiController& controllerIn) : controller(controllerIn) {}

  bool IsQuitRequested() const override { return controller.quitRequested.load(); }
  void SetProgressZone(int32_t zone, float fraction) override { controller.SetProgressZone(zone, fraction); }
  void SetUpdatingWait(bool waiting) override { controller.SetUpdatingWait(waiting); }
  void PostInstallForm(const InstallFormInfo& info) override {
    GuiController* target = &controller;
    controller.PostTask([target, info] { target->OnInstallForm(info); });
  }
  void PostRequestedUiState(int32_t state) override {
    GuiController* target = &controller;
    controller.PostTask([target, state] { target->requestedUiState = state; });
  }

 private:
  GuiController& controller;
};

}  // namespace

std::unique_ptr<ControllerLink> MakeControllerLink(GuiController& controller) {
  return std::make_unique<GuiControllerLink>(controller);
}

}  // namespace Bootstrapper
