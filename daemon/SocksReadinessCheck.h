#pragma once
// Checks that the application's SOCKS5 proxy on 127.0.0.1 answers a greeting
// (05 01 00 -> 05 00) within 3 seconds. Owned by one session's resources; all
// its state lives on its pooled queue "velmora.daemon.socks-check", where the
// one outcome is reported.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/SerialQueue.h"

namespace velmora {

class SocksReadinessCheck : public std::enable_shared_from_this<SocksReadinessCheck> {
 public:
  // None for success, else the failure text.
  using Outcome = std::function<void(const std::optional<std::string>&)>;

  static constexpr std::chrono::duration<double> deadline{3.0};

  // `clock` replaces the steady clock for the deadline (tests).
  static std::shared_ptr<SocksReadinessCheck> create(std::shared_ptr<Clock> clock = nullptr);
  ~SocksReadinessCheck();

  // Starts a check of `port`; a previous pending check is dropped unreported.
  // The outcome comes once, on the queue, unless cancel() comes first.
  void start(int64_t port, Outcome outcome);
  // Ends a pending check without reporting; asynchronous.
  void cancel();

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  struct Attempt;
  explicit SocksReadinessCheck(std::shared_ptr<Clock> clock);
  void connect(const std::shared_ptr<Attempt>& attempt);
  void greet(const std::shared_ptr<Attempt>& attempt);
  // Takes and clears the pending outcome, cancels the deadline, closes the
  // connection, then reports `message` (none: success) if an outcome was taken.
  void finish(const std::optional<std::string>& message);

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Attempt> attempt_;  // the running check's connection
  TimerHandle deadline_;
  Outcome outcome_;
};

}  // namespace velmora
