#pragma once
// The whole path a download takes, on loopback: a client's SOCKS5 connection to the
// forwarder, one or more mux channels over TCP connections to the test peer that plays the
// phone, and the peer's connection to a local HTTP server. For end-to-end tests and the
// benchmark.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/mux/MuxForwarder.h"
#include "app/transport/MuxFDCarrier.h"
#include "tests/peer/TestPeer.h"
#include "tests/socks/HttpTestServer.h"

namespace velmora::sockstest {

class ProxyPath {
  // First, so that they outlive everything that logs.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;

 public:
  struct Options {
    std::size_t tcpChannels = 1;
    bool udpChannel = true;
    bool keepLog = true;
    // Test peers that already listen (other processes), used in turn by the channels,
    // instead of `peer`.
    std::vector<std::uint16_t> externalPeerPorts;
  };

  ProxyPath();
  explicit ProxyPath(Options options);
  ~ProxyPath();

  // Everything listening and connected; false (with `error`) when something did not come up.
  bool start(std::string* error = nullptr);

  std::uint16_t socksPort() const { return socksPort_; }
  std::uint16_t httpPort() const { return http.port(); }
  // "socks5h://127.0.0.1:PORT" for curl's --proxy.
  std::string proxyURL() const;
  std::vector<std::string> logLines() const;

  HttpTestServer http;
  testpeer::TestPeer peer;
  std::vector<std::shared_ptr<MuxFDCarrier>> conduits;  // the production carrier
  std::shared_ptr<MuxFDCarrier> udpConduit;
  std::shared_ptr<MuxForwarder> forwarder;

 private:
  const Options options_;
  std::uint16_t socksPort_ = 0;
};

}  // namespace velmora::sockstest
