// The model's side of its transport session: what the session reports, and the growing
// delay before the main channel is rebuilt.
#include "app/connection/AppModel.h"

#include "platform/Overloaded.h"

namespace velmora {

std::shared_ptr<MuxForwarder> AppModel::muxForwarder() const {
  return session_ ? session_->muxForwarder() : nullptr;
}

std::string AppModel::transportDescription() const {
  return session_ ? session_->description() : "no transport";
}

void AppModel::report(const TransportSession& from, SessionReport report) {
  // A session that was replaced may still be finishing a call.
  if (&from != session_.get()) return;
  std::visit(
      Overloaded{
          [this](const SessionForwarding& forwarding) {
            // A new transport starts with no rebuilds behind it.
            reconnect_.reset();
            assign(Property::isForwarding, published_.isForwarding, true);
            if (forwarding.upAtOnce) assign(Property::transportReady, published_.transportReady, true);
            assign(Property::error, published_.error, std::nullopt);
            if (forwarding.upAtOnce && fullCapturePort_) enableCapture(*fullCapturePort_);
            startStatsTimer();
          },
          [this](SessionStartFailed& failed) {
            assign(Property::error, published_.error, std::move(failed.error));
          },
          [this](const SessionChannelUp&) {
            reconnect_.reestablished(environment_.log, "main channel");
            assign(Property::transportReady, published_.transportReady, true);
          },
          [this](const SessionServeProxy& serve) { startLocalProxy(serve.port); },
          [this](const SessionChannelLost& lost) {
            assign(Property::transportReady, published_.transportReady, false);
            if (!sessionWantsUp_) return;
            disableCapture();
            switch (lost.recovery) {
              case ChannelRecovery::sessionRedials:
                startConnectCountdown();
                break;
              case ChannelRecovery::phoneDialsIn:
                break;
              case ChannelRecovery::rebuildAfterDelay:
                log("[Reconnect] main channel down — capture off (network restored), rebuilding");
                startConnectCountdown();
                scheduleReconnect();
                break;
            }
          },
          [this](const SessionPeerFound& peer) {
            assign(Property::awdlPeerFound, published_.awdlPeerFound, peer.found);
          },
          [this](SessionPairingCode& code) {
            assign(Property::hotspotCode, published_.hotspotCode, std::move(code.code));
          },
      },
      report);
}

void AppModel::scheduleReconnect() {
  reconnect_.schedule(*environment_.mainQueue, environment_.log, "", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reconnectTick();
  });
}

void AppModel::reconnectTick() {
  reconnect_.fired();
  // The menu may have chosen another mode meanwhile: that one starts at the next connect.
  if (!sessionWantsUp_ || !session_ || published_.transportMode != session_->mode()) return;
  if (session_->rebuild()) reconnect_.counted();
}

}  // namespace velmora
