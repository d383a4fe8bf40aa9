#pragma once
// The main queue of the tray application: the Qt GUI thread's event loop. Work and
// timers may be queued from any thread; they run on the GUI thread.
#include <memory>

#include "platform/MainQueue.h"

class QObject;

namespace velmora {

// Needs a running-or-about-to-run QCoreApplication; create it on the GUI thread.
std::shared_ptr<MainQueue> makeQtMainQueue();

}  // namespace velmora
