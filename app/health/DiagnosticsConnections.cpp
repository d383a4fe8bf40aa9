// The two connection checks of the diagnostics on the platform's Connection.
#include <atomic>
#include <chrono>

#include "app/health/Diagnostics.h"
#include "platform/Connection.h"

namespace velmora {
namespace {

constexpr const char* probeHost = "198.18.0.1";
constexpr std::uint16_t probePort = 49002;
// The peer's first bytes have to begin with this marker; text after it does not matter to the
// check.
constexpr std::string_view probeMarker = "QX-PROBE";

// Delivers one result, cancels the connection and the timer; later calls do nothing.
// Everything runs on the check's queue.
class OnceCheck : public std::enable_shared_from_this<OnceCheck> {
 public:
  // The pending timer owns the check through a shared pointer, while the connection's handler
  // holds it weakly. That avoids a cycle, because the check itself owns the connection.
  OnceCheck(std::shared_ptr<Connection> connection, std::function<void(bool)> completion)
      : connection_(std::move(connection)), completion_(std::move(completion)) {}

  void start(double timeout, const std::shared_ptr<SerialQueue>& queue,
             std::function<void(const std::shared_ptr<OnceCheck>&, const NetworkState&)> onState) {
    // Handler and timer are set before the connection starts, so the first state change finds a
    // handler and a silent peer still ends in false. A timeout of 2.5 becomes 2,500,000,000 ns.
    connection_->setStateHandler(
        [weak = weak_from_this(), onState = std::move(onState)](const NetworkState& state) {
          if (auto self = weak.lock()) onState(self, state);
        });
    timer_ = queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(timeout)),
                          [self = shared_from_this()] { self->deliver(false); });
    connection_->start(queue);
  }

  void deliver(bool result) {
    if (finished_) return;
    // Set before the cancel below, so a callback that comes in during the teardown returns at the
    // first line and cannot give a second result.
    finished_ = true;
    timer_.cancel();
    connection_->setStateHandler({});
    connection_->cancel();
    // Moved to a local first, so the check no longer holds what the callback captured.
    auto completion = std::move(completion_);
    completion(result);
  }

  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  const std::shared_ptr<Connection> connection_;
  std::function<void(bool)> completion_;
  TimerHandle timer_;
  bool finished_ = false;
};

// Failed and cancelled end a check; waiting does only where the check says so (a waiting
// connection retries by itself).
bool endsWithoutAnswer(const NetworkState& state, bool waitingEnds) {
  // The remaining states give false here, which leaves the check running until a later state or
  // the timer.
  return state.kind == NetworkState::Kind::failed || state.kind == NetworkState::Kind::cancelled ||
         (waitingEnds && state.kind == NetworkState::Kind::waiting);
}

NetworkParameters plainTCP() {
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.ipVersion = IPVersion::v4;
  return parameters;
}

}  // namespace

void tcpConnects(const std::string& host, int port, double timeout,
                 const std::shared_ptr<SerialQueue>& queue, std::function<void(bool)> completion) {
  // The range is tested on the int, before the cast to 16 bits: 65616 would otherwise wrap to port
  // 80. The refusal is posted to the queue like other results, not called from inside this
  // function.
  if (port < 1 || port > 65535) {
    queue->async([completion = std::move(completion)] { completion(false); });
    return;
  }
  auto check = std::make_shared<OnceCheck>(
      Connection::create({host, static_cast<std::uint16_t>(port)}, plainTCP()),
      std::move(completion));
  check->start(timeout, queue,
               [](const std::shared_ptr<OnceCheck>& self, const NetworkState& state) {
                 if (state.kind == NetworkState::Kind::ready) {
                   self->deliver(true);
                 } else if (endsWithoutAnswer(state, true)) {
                   // Waiting counts as a no here, so an unreachable host is reported without using
                   // up the timeout.
                   self->deliver(false);
                 }
               });
}

// Sends nothing: once connected, it waits for the peer to speak first. Waiting does not end this
// check, so a connection that becomes ready within the timeout can still succeed.
void systemProbeReply(double timeout, const std::shared_ptr<SerialQueue>& queue,
                      std::function<void(bool)> completion) {
  auto check = std::make_shared<OnceCheck>(Connection::create({probeHost, probePort}, plainTCP()),
                                           std::move(completion));
  check->start(timeout, queue,
               [](const std::shared_ptr<OnceCheck>& self, const NetworkState& state) {
                 if (state.kind == NetworkState::Kind::ready) {
                   self->connection()->receive(1, 512,
                                               [weak = std::weak_ptr<OnceCheck>(self)](
                                                   Connection::Bytes bytes, bool, std::error_code) {
                                                 // The check may have ended by timeout while this
                                                 // read was pending; then there is nobody left to
                                                 // tell.
                                                 auto check = weak.lock();
                                                 if (!check) return;
                                                 const std::string_view text(
                                                     reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size());
                                                 // The bytes alone decide. An end or error that
                                                 // brings no bytes gives an empty text, which does
                                                 // not start with the marker and so counts as false.
                                                 check->deliver(text.starts_with(probeMarker));
                                               });
                 } else if (endsWithoutAnswer(state, false)) {
                   self->deliver(false);
                 }
               });
}

}  // namespace velmora
