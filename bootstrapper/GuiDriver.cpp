/*
 * Supplies a driver factory that throws std::logic_error instead of returning a driver.
 */
#include <stdexcept>

#include "bootstrapper/GuiServices.h"

namespace Bootstrapper {

std::shared_ptr<GuiDriver> CreateBootstrapDriver(GuiController*) {
  throw std::logic_error("The bootstrap driver is not part of this build");
}

}  // namespace Bootstrapper
