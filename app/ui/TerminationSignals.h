#pragma once
// TerminationSignals: SIGTERM, SIGINT and SIGHUP delivered on the GUI thread. The
// handler only writes the signal number into a pipe; a socket notifier reads it
// in the event loop, where the callback may do anything.
#include <functional>
#include <memory>

namespace velmora {

class TerminationSignals {
 public:
  // One instance per process; installs the handlers, restores them when destroyed.
  explicit TerminationSignals(std::function<void(int signalNumber)> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
