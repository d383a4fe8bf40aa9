#pragma once
// The program's diagnostics: the shared diagnostics window behind "Diagnose…".
#include "app/ui/VelmoraConnectApp.h"

namespace velmora {

VelmoraConnectApp::Diagnostics programDiagnostics();

}  // namespace velmora
