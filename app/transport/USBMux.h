#pragma once
// Client of usbmuxd, the service that tunnels TCP connections to an attached phone.
//
// One shared instance listens for attach and detach events on its own dedicated
// serial queue "com.velmora.usbmux" (all three callbacks run there). Without a
// phone Linux runs no usbmuxd, so a Listen that cannot be made is reported once
// through onError and tried again every second until it succeeds.
//
// connect() and listDevices() block the calling thread, on a socket of their own,
// for at most the exchange time limit per reply; they may run on many threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/transport/Plist.h"
#include "app/transport/USBDevice.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/UniqueFd.h"

namespace velmora {

class USBMux : public std::enable_shared_from_this<USBMux> {
 public:
  struct Options {
    std::string socketPath = "/var/run/usbmuxd";
    // Limit on each blocking send and receive of one exchange.
    std::chrono::milliseconds exchangeTimeout{5000};
    // Delay before Listen is tried again (unreachable daemon, lost Listen socket).
    std::chrono::milliseconds retryDelay{1000};
    // Replaces the steady clock of the queue's timers (tests).
    std::shared_ptr<Clock> clock;
    // Where log lines go; stderr when empty.
    std::function<void(const std::string&)> log;
  };

  static std::shared_ptr<USBMux> shared();
  static std::shared_ptr<USBMux> create(Options options);
  ~USBMux();

  // Callbacks run on queue(); set them before start().
  void setOnDeviceAttached(std::function<void(const USBDevice&)> fn);
  void setOnDeviceDetached(std::function<void(int64_t)> fn);
  void setOnError(std::function<void(const std::string&)> fn);
  void setLog(std::function<void(const std::string&)> fn);

  // Returns at once; Listen runs on queue().
  void start();
  // Ends listening and any pending retry; start() may be called again.
  void stop();

  // A blocking socket carrying a TCP connection to `port` of the phone, or an
  // invalid descriptor (after a log line). The caller owns it.
  UniqueFd connect(int64_t deviceID, uint16_t port);
  std::vector<USBDevice> listDevices();
  UniqueFd openSocket();
  // Writes one message: the header in one write, then the payload in one write.
  bool sendPlist(const PlistValue& dictionary, int fd);
  // Reads one message; nothing on a shortfall, a bad length or a non-dictionary.
  std::optional<PlistValue> readPlist(int fd);

  bool isListening();  // synchronous on queue(); not from queue()
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
  const std::string& socketPath() const { return options_.socketPath; }

 private:
  explicit USBMux(Options options);
  void listen();  // on queue_
  void armReadSource();
  void handleReadable();
  void listenLost();
  void scheduleRetry();
  void reportError(const std::string& text);
  void log(const std::string& line) const;
  uint32_t takeTag();

  struct Listening;
  Options options_;
  std::shared_ptr<SerialQueue> queue_;

  mutable std::mutex callbackLock_;
  std::function<void(const USBDevice&)> onDeviceAttached_;
  std::function<void(int64_t)> onDeviceDetached_;
  std::function<void(const std::string&)> onError_;
  std::function<void(const std::string&)> log_;

  std::mutex tagLock_;
  uint32_t nextTag_ = 0;

  // queue_ only
  std::unique_ptr<Listening> listening_;
  bool started_ = false;
  uint64_t generation_ = 0;
  std::string lastReportedError_;
  TimerHandle retryTimer_;
};

}  // namespace velmora
