#include "platform/PathMonitor.h"

namespace velmora {

const char* toString(MonitoredPath::Status status) {
  switch (status) {
    case MonitoredPath::Status::satisfied:
      return "satisfied";
    case MonitoredPath::Status::unsatisfied:
      return "unsatisfied";
  }
  return "unsatisfied";
}

const char* toString(MonitoredPath::UnsatisfiedReason reason) {
  using R = MonitoredPath::UnsatisfiedReason;
  switch (reason) {
    case R::none:
      return "none";
    case R::noInterface:
      return "noInterface";
    case R::interfaceDown:
      return "interfaceDown";
    case R::noAddress:
      return "noAddress";
    case R::noDefaultRoute:
      return "noDefaultRoute";
    case R::monitorFailed:
      return "monitorFailed";
  }
  return "none";
}

}  // namespace velmora
