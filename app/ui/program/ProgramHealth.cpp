/*
 * Supplies the setup step that puts the stall watchdog factory into the environment the model is
 * created from.
 */
#include "app/ui/program/ProgramHealth.h"

#include "app/connection/AppModelEnvironment.h"
#include "app/health/StallWatchdogWiring.h"

namespace velmora {

VelmoraConnectApp::ModelSetup programModelSetup() {
  return [](AppModelEnvironment& environment) {
    environment.makeStallWatchdog = makeStallWatchdogFactory();
  };
}

}  // namespace velmora
