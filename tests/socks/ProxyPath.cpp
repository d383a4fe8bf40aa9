/*
 * Builds a working proxy route on loopback and takes it down again. start() connects a carrier for
 * each channel, hands them to a new forwarder and blocks until that reports success or failure;
 * the SOCKS port is then read on the forwarder's queue. proxyURL() relies on that port and shows 0
 * until start() has succeeded. The forwarder's log callback appends to log_ under mutex_, and
 * logLines() returns a copy taken under the same lock. Teardown runs from the forwarder to the
 * carriers and then the HTTP server.
 */
#include "tests/socks/ProxyPath.h"

#include "tests/peer/CarrierSide.h"
#include "tests/support/Loopback.h"

#include <future>

namespace velmora::sockstest {

ProxyPath::ProxyPath() : ProxyPath(Options{}) {}
ProxyPath::ProxyPath(Options options) : options_(options) {}

ProxyPath::~ProxyPath() {
  if (forwarder) {
    forwarder->stop();
    // The stop queues the bridges' closes, which queue their connections' reports.
    for (int i = 0; i < 3; ++i) forwarder->queue()->sync([] {});
    // Releases this object's hold on the forwarder before the carriers it was using are closed.
    forwarder.reset();
  }
  for (auto& c : conduits) testpeer::close(*c);
  if (udpConduit) testpeer::close(*udpConduit);
  http.stop();
}

bool ProxyPath::start(std::string* error) {
  // Returns false in each case, so a caller can record the reason and leave in one statement.
  auto failWith = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::vector<std::uint16_t> tcpPorts = options_.externalPeerPorts;
  if (tcpPorts.empty()) {
    auto listening = peer.listen("127.0.0.1", 0, MuxChannelType::tcp);
    if (!listening) return failWith("peer tcp listen: " + listening.error().message());
    tcpPorts.push_back(*listening);
  }
  // This computer's side is the production carrier over a TCP connection to the peer.
  auto carrierTo = [](std::uint16_t port, MuxChannelType type) -> std::shared_ptr<MuxFDCarrier> {
    UniqueFd socket = testsupport::connectLoopbackTcp(port);
    if (!socket) return nullptr;
    return testpeer::carrierOver(std::move(socket), type);
  };
  for (std::size_t i = 0; i < options_.tcpChannels; ++i) {
    // Channels take the ports in turn: with two ports and three channels the order is first,
    // second, first.
    auto carrier = carrierTo(tcpPorts[i % tcpPorts.size()], MuxChannelType::tcp);
    if (!carrier) return failWith("tcp channel not connected");
    conduits.push_back(std::move(carrier));
  }
  if (options_.udpChannel) {
    auto udpPort = peer.listen("127.0.0.1", 0, MuxChannelType::udp);
    if (!udpPort) return failWith("peer udp listen: " + udpPort.error().message());
    udpConduit = carrierTo(*udpPort, MuxChannelType::udp);
    if (!udpConduit) return failWith("udp channel not connected");
  }

  MuxForwarder::Options fo;
  fo.log = [this](const std::string& line) {
    // options_ is const, so this test needs no lock; only log_ does.
    if (!options_.keepLog) return;
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  };
  forwarder = MuxForwarder::create(MuxForwarder::ConduitList(conduits.begin(), conduits.end()),
                                   udpConduit, std::move(fo));
  std::promise<std::error_code> started;
  forwarder->start(
      0, [&] { started.set_value({}); }, [&](std::error_code e) { started.set_value(e); });
  auto future = started.get_future();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return failWith("forwarder did not start");
  }
  if (auto e = future.get()) return failWith("forwarder: " + e.message());
  socksPort_ = forwarder->queue()->sync([this] { return forwarder->boundPort().value_or(0); });
  // A port of 0 means that none was bound; failWith then stores the reason and makes the whole
  // expression false.
  return socksPort_ != 0 || failWith("no SOCKS5 port");
}

std::string ProxyPath::proxyURL() const {
  return "socks5h://127.0.0.1:" + std::to_string(socksPort_);
}

std::vector<std::string> ProxyPath::logLines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace velmora::sockstest
