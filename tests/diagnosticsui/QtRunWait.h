#pragma once
// Ends a diagnostics run whose main queue is Qt's: the manual clock moves and the queues
// and Qt's events run until the run is over.
#include <QCoreApplication>

#include "tests/health/DiagnosticsFakes.h"

namespace velmora::testing {

// True once the run has ended, within 200 simulated seconds.
inline bool finishOnQt(DiagnosticsWorld& world) {
  for (int i = 0; i < 20000 && world.diagnostics->running(); ++i) {
    world.clock->advance(10ms);
    world.diagnostics->work()->sync([] {});
    world.forwarderQueue->sync([] {});
    QCoreApplication::processEvents();
  }
  return !world.diagnostics->running();
}

}  // namespace velmora::testing
