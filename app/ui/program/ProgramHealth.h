#pragma once
// The program's stall watchdog: every connection the model starts is watched, with the
// interval the user's "StallWatchdogInterval" setting asks for.
#include "app/ui/VelmoraConnectApp.h"

namespace velmora {

VelmoraConnectApp::ModelSetup programModelSetup();

}  // namespace velmora
