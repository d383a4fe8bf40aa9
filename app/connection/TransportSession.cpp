/*
 * Connects a session to its model and cuts it off again, around the begin() and end() of each
 * transport. start() fills the context, queue, log and settings that the other helpers use, so it
 * must come before them. Reports pass through the weak context and are dropped once it is reset or
 * the model is gone.
 */
#include "app/connection/TransportSession.h"

#include "platform/InterfacePrefixes.h"

namespace velmora {

void TransportSession::start(std::weak_ptr<TransportContext> context) {
  const auto model = context.lock();
  if (!model) return;
  context_ = std::move(context);
  mainQueue_ = model->environment().mainQueue;
  log_ = model->environment().log;
  userDefaults_ = &model->environment().userDefaults();
  begin();
}

void TransportSession::stop(std::function<void()> stopped) {
  // Late reports of what is being stopped must not reach the model.
  context_.reset();
  // An empty callback becomes one that does nothing, so end() can call it unchecked.
  end(stopped ? std::move(stopped) : [] {});
}

std::optional<TransportCounters> TransportSession::counters() const {
  const auto forwarder = muxForwarder();
  if (!forwarder) return std::nullopt;
  return TransportCounters{forwarder->activeConnections(), forwarder->totalConnections(),
                           forwarder->totalBytes()};
}

std::string TransportSession::peerToPeerPrefix() const {
  return peerToPeerInterfacePrefix(userDefaults());
}

bool TransportSession::rebuild() {
  return false;
}

void TransportSession::report(SessionReport report) const {
  if (const auto model = context()) model->report(*this, std::move(report));
}

void TransportSession::log(const std::string& line) const {
  log_(line);
}

void TransportSession::cancelTimer(TimerHandle& timer) {
  timer.cancel();
  timer = TimerHandle();
}

}  // namespace velmora
