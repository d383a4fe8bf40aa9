#pragma once
// The application model's own steps and private state, as the cases drive and read them
// directly: a stale report of a forwarder, a usbmuxd event, a countdown started by hand, the
// stop sequence at the end of a case, the rebuild and timer state that nothing publishes.
// Main queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/connection/AppModel.h"

namespace velmora {

struct AppModelSteps {
  static void stopAll(AppModel& m) { m.stopAll(); }
  static void startConnectCountdown(AppModel& m) { m.startConnectCountdown(); }
  static void localProxyReady(AppModel& m, const std::shared_ptr<MuxForwarder>& reporter) {
    m.localProxyReady(reporter);
  }
  static void localProxyFailed(AppModel& m, const std::shared_ptr<MuxForwarder>& reporter,
                               std::uint16_t port, std::error_code error) {
    m.localProxyFailed(reporter, port, error);
  }
  static void deviceAttached(AppModel& m, const USBDevice& device) { m.deviceAttached(device); }
  static void deviceDetached(AppModel& m, std::int64_t deviceID) { m.deviceDetached(deviceID); }
  static void usbMuxErrorReported(AppModel& m, const std::string& text) {
    m.usbMuxErrorReported(text);
  }

  static std::int64_t reconnectAttempts(const AppModel& m) { return m.reconnect_.attempts(); }
  static bool reconnectPending(const AppModel& m) { return m.reconnect_.pending(); }
  static const std::optional<std::uint16_t>& fullCapturePort(const AppModel& m) {
    return m.fullCapturePort_;
  }
  static bool statsTimerRunning(const AppModel& m) { return m.statsTimer_.valid(); }
  static bool hasStallWatchdog(const AppModel& m) { return static_cast<bool>(m.stallWatchdog_); }
};

}  // namespace velmora
