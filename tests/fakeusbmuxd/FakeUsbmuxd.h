#pragma once
// A usbmuxd stand-in for tests: a Unix socket server speaking the usbmuxd
// protocol (Listen with Attached/Detached events, ListDevices, Connect) that joins
// each accepted Connect to a TCP port on this machine. Runs on its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/transport/Plist.h"
#include "app/transport/USBMux.h"

namespace velmora::testing {

class FakeUsbmuxd {
 public:
  struct Device {
    int64_t id = 1;
    std::string serialNumber = "00008030-TEST";
    int64_t productID = 0x12a8;
    // Phone port -> TCP port on `host` that a Connect to it reaches.
    std::map<uint16_t, uint16_t> ports;
    // An IPv4 address literal; a phone in another network namespace sits behind a link.
    std::string host = "127.0.0.1";
  };

  explicit FakeUsbmuxd(std::string socketPath);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // Binds and serves; false when the socket cannot be bound. start() after stop()
  // comes back on the same path.
  bool start();
  // Exits: closes the listening socket and every client and tunnel.
  void stop();

  void attach(const Device& device);  // Attached to every Listen client
  void detach(int64_t id);            // Detached to every Listen client
  // A Connect to this phone port answers this result number (2, 3, 5, ...).
  void refusePort(uint16_t phonePort, int64_t number);
  void clearRefusals();
  // The "Number" of the answer to Listen (0 accepts).
  void setListenResult(int64_t number);
  // Requests are read but never answered (for time-limit tests).
  void setSilent(bool silent);
  // Connect answers wait this long first.
  void setConnectDelay(std::chrono::milliseconds delay);

  // Every request received, in order (the whole dictionary).
  std::vector<PlistValue> requests() const;
  std::vector<uint32_t> requestTags() const;
  size_t listenClients() const;
  // Tunnels that are currently joined.
  size_t openTunnels() const;
  const std::string& socketPath() const { return socketPath_; }
  // A usbmuxd client of this fake; its log lines go to `log` when one is given.
  std::shared_ptr<USBMux> makeClient(std::function<void(const std::string&)> log = {}) const;

 private:
  struct Impl;
  std::string socketPath_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
