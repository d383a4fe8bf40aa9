/*
 * Probes a loopback SOCKS5 port: connect, send a greeting, read a two-byte reply, with retries
 * until a deadline. start() replaces the current Attempt, connect() leads to greet(), and finish()
 * ends the attempt and reports. Handlers hold the checker weakly and compare their Attempt with
 * attempt_, so results of a replaced or finished attempt are dropped.
 */
#include "daemon/SocksReadinessCheck.h"

#include <array>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace velmora {

namespace {

// Errors after which the connection only waits for a better moment, as a
// refused one does; the check then retries until its deadline.
bool isWaiting(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::timed_out;
}

constexpr auto retryDelay = std::chrono::milliseconds(250);

}  // namespace

// Handlers share ownership of the Attempt, which keeps its socket and buffers valid during
// asynchronous work even after attempt_ has moved on. The pointer's identity tells the current
// attempt from an old one.
struct SocksReadinessCheck::Attempt {
  explicit Attempt(const asio::any_io_executor& ex, uint16_t p) : socket(ex), port(p) {}
  asio::ip::tcp::socket socket;
  uint16_t port;
  // Protocol version 5, one method offered, method 0 (no authentication).
  std::array<uint8_t, 3> greeting{0x05, 0x01, 0x00};
  std::array<uint8_t, 2> reply{};
  TimerHandle retry;
};

std::shared_ptr<SocksReadinessCheck> SocksReadinessCheck::create(std::shared_ptr<Clock> clock) {
  return std::shared_ptr<SocksReadinessCheck>(new SocksReadinessCheck(std::move(clock)));
}

SocksReadinessCheck::SocksReadinessCheck(std::shared_ptr<Clock> clock)
    : queue_(SerialQueue::create("velmora.daemon.socks-check", SerialQueue::Kind::pooled,
                                 std::move(clock))) {}

SocksReadinessCheck::~SocksReadinessCheck() {
  deadline_.cancel();
  if (attempt_) attempt_->retry.cancel();
}

void SocksReadinessCheck::start(int64_t port, Outcome outcome) {
  queue_->async([self = shared_from_this(), port, outcome = std::move(outcome)] {
    // Checked before the cast to uint16_t, which would turn 65537 into port 1.
    if (port < 1 || port > 65535) {
      outcome(std::string("Invalid local SOCKS port."));
      return;
    }
    self->outcome_ = outcome;
    // Closing the old socket makes its pending handlers complete with an error; by then attempt_
    // points elsewhere, so they return without reporting.
    if (self->attempt_) {
      std::error_code ignored;
      self->attempt_->retry.cancel();
      self->attempt_->socket.close(ignored);
    }
    self->deadline_.cancel();
    self->attempt_ =
        std::make_shared<Attempt>(self->queue_->executor(), static_cast<uint16_t>(port));
    // The weak pointer keeps the timer from extending the checker's life. Unlike the socket
    // handlers it compares no Attempt, so start() and finish() have to cancel it.
    self->deadline_ =
        self->queue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline),
                            [weak = std::weak_ptr<SocksReadinessCheck>(self)] {
                              if (auto s = weak.lock())
                                s->finish(std::string("Local SOCKS proxy readiness timed out."));
                            });
    self->connect(self->attempt_);
  });
}

void SocksReadinessCheck::connect(const std::shared_ptr<Attempt>& attempt) {
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), attempt->port);
  attempt->socket.async_connect(
      target, [weak = weak_from_this(), attempt](const std::error_code& ec) {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt) return;
        if (!ec) {
          self->greet(attempt);
          return;
        }
        if (isWaiting(ec)) {
          std::error_code ignored;
          // asio reopens a closed socket on the next async_connect, so the same Attempt can be
          // used again. With 250 ms between tries, a port that keeps refusing gets about twelve of
          // them in the 3 seconds.
          attempt->socket.close(ignored);
          attempt->retry = self->queue_->after(retryDelay, [weak, attempt] {
            auto s = weak.lock();
            if (s && s->attempt_ == attempt) s->connect(attempt);
          });
          return;
        }
        self->finish("Local SOCKS proxy: " + ec.message());
      });
}

void SocksReadinessCheck::greet(const std::shared_ptr<Attempt>& attempt) {
  asio::async_write(
      attempt->socket, asio::buffer(attempt->greeting),
      [weak = weak_from_this(), attempt](const std::error_code& ec, size_t) {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt) return;
        if (ec) {
          self->finish("SOCKS handshake: " + ec.message());
          return;
        }
        // async_read completes without error only once both bytes have arrived; a peer that closes
        // after one byte yields an error and counts as not accepted.
        asio::async_read(
            attempt->socket, asio::buffer(attempt->reply),
            [weak, attempt](const std::error_code& ec, size_t n) {
              auto self = weak.lock();
              if (!self || self->attempt_ != attempt) return;
              // Only 05 00 passes. A reply of 05 FF, no acceptable method, is a failure and is not
              // retried.
              const bool accepted =
                  !ec && n == 2 && attempt->reply[0] == 0x05 && attempt->reply[1] == 0x00;
              self->finish(accepted ? std::nullopt
                                    : std::optional<std::string>(
                                          "Local SOCKS proxy did not accept the handshake."));
            });
      });
}

// Emptying outcome_ first leaves a second call nothing to report, and resetting attempt_ turns
// late handlers away. The outcome runs last, when the state is already clear.
void SocksReadinessCheck::finish(const std::optional<std::string>& message) {
  Outcome outcome = std::exchange(outcome_, nullptr);
  deadline_.cancel();
  deadline_ = {};
  if (attempt_) {
    std::error_code ignored;
    attempt_->retry.cancel();
    attempt_->socket.close(ignored);
    attempt_.reset();
  }
  if (outcome) outcome(message);
}

void SocksReadinessCheck::cancel() {
  queue_->async([self = shared_from_this()] {
    // Cleared first because finish() would otherwise report the empty message as success.
    self->outcome_ = nullptr;
    self->finish(std::nullopt);
  });
}

}  // namespace velmora
