// The glue between a transport that is up and the rest of the system: the local
// SOCKS5 listener, capture on and off, and the statistics copy.
#include "app/connection/AppModel.h"

namespace velmora {

std::shared_ptr<MuxForwarder> AppModel::makeMuxForwarder(
    MuxForwarder::ConduitList conduits, std::shared_ptr<MuxStreamConduit> udpConduit) {
  // A copy, so that filling in the log and moving the options away leaves the environment's set
  // intact for the next forwarder.
  MuxForwarderOptions options = environment_.forwarderOptions;
  if (!options.log) options.log = environment_.log;
  return MuxForwarder::create(std::move(conduits), std::move(udpConduit), std::move(options));
}

void AppModel::startLocalProxy(std::uint16_t port) {
  const auto forwarder = muxForwarder();
  if (!forwarder) return;
  const std::weak_ptr<AppModel> weak = weak_from_this();
  // The callbacks hold the forwarder weakly, so that they do not keep alive the object they are
  // handed to. Both hop to the main queue, where the model's state may be read.
  const std::weak_ptr<MuxForwarder> weakForwarder = forwarder;
  const auto main = environment_.mainQueue;
  forwarder->start(
      port,
      [weak, weakForwarder, main] {
        main->async([weak, weakForwarder] {
          auto self = weak.lock();
          auto forwarder = weakForwarder.lock();
          if (self && forwarder) self->localProxyReady(forwarder);
        });
      },
      [weak, weakForwarder, main, port](std::error_code error) {
        main->async([weak, weakForwarder, port, error] {
          auto self = weak.lock();
          auto forwarder = weakForwarder.lock();
          if (self && forwarder) self->localProxyFailed(forwarder, port, error);
        });
      });
}

void AppModel::localProxyReady(const std::shared_ptr<MuxForwarder>& reporter) {
  // By the time the hop has run, the user may have disconnected or reconnected. A forwarder from
  // an earlier session no longer matches muxForwarder, and after stopAll the port is gone, so
  // neither can switch capture on.
  if (!reporter || reporter != muxForwarder() || !sessionWantsUp_ || !published_.transportReady ||
      !fullCapturePort_) {
    return;
  }
  enableCapture(*fullCapturePort_);
}

void AppModel::localProxyFailed(const std::shared_ptr<MuxForwarder>& reporter, std::uint16_t port,
                                std::error_code error) {
  if (!reporter || reporter != muxForwarder() || !sessionWantsUp_) return;
  // Stops first and sets the error afterwards, so the message is announced once the state is idle.
  // The caller's shared_ptr keeps the reporter alive while its session is being torn down.
  stopAll();
  log("[UI] local proxy on port " + std::to_string(port) + " failed: " + error.message());
  if (error == std::errc::address_in_use) {
    assign(Property::error, published_.error,
           "Another app is using port " + std::to_string(port) +
               " on this computer. If Skiffline is open on this computer, quit it (Skiffline "
               "runs on the iPhone), then click Connect again.");
  } else {
    assign(Property::error, published_.error, "Cannot start local proxy: " + error.message());
  }
}

void AppModel::enableCapture(std::uint16_t port) {
  // Full capture: no scoped routes, and DNS included. The result is not known on return;
  // connectCountdownTick learns it through the daemon's isUp.
  environment_.daemon->apply(true, port, {}, true);
}

void AppModel::disableCapture() {
  // Sent without checking whether capture is on, so a lost channel followed by a disconnect sends
  // the request twice.
  environment_.daemon->apply(false, defaultProxyPort, {}, false);
}

void AppModel::startStatsTimer() {
  // A timer left from an earlier start would keep polling beside the new one.
  cancelTimer(statsTimer_);
  // The first poll comes one second after the start, not at once.
  statsTimer_ = every(std::chrono::seconds(1), [](AppModel& self) { self.pollStats(); });
}

void AppModel::pollStats() {
  const auto counters = session_ ? session_->counters() : std::nullopt;
  // Without a session or counters the published numbers stay as they are; stopAll is what sets
  // them back to 0.
  if (!counters) return;
  assign(Property::activeConnections, published_.activeConnections, counters->activeConnections);
  assign(Property::totalConnections, published_.totalConnections, counters->totalConnections);
  assign(Property::totalBytes, published_.totalBytes, counters->totalBytes);
}

}  // namespace velmora
