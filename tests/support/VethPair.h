#pragma once
// Links in a root test's private network namespace, driven with the ip tool: a veth pair
// stands for a cable to a network, and either end can be brought up or down and given
// addresses and routes. Every call that the kernel refuses adds a test failure with the
// tool's output and returns false. The links go with the namespace.
#include <string>
#include <utility>
#include <vector>

namespace velmora::testsupport {

// One interface, by name.
class NetInterface {
 public:
  explicit NetInterface(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  bool up() const;
  bool down() const;
  // `address` in CIDR form ("192.0.2.10/24"); with `peer`, a point-to-point address.
  bool addAddress(const std::string& address, const std::string& peer = "") const;
  bool flushAddresses() const;
  // A route to `destination` ("default", "0.0.0.0/1") out of this interface, through
  // the gateway `via` when one is given.
  bool addRoute(const std::string& destination, const std::string& via = "") const;
  bool deleteRoute(const std::string& destination, const std::string& via = "") const;
  // Waits until the kernel reports the operational state `state`: "UP", or
  // "LOWERLAYERDOWN" for a veth whose peer is down. It follows a change a moment later.
  bool waitForOperState(const std::string& state) const;

 private:
  bool ip(std::vector<std::string> words) const;
  std::vector<std::string> route(const std::string& verb, const std::string& destination,
                                 const std::string& via) const;
  std::string name_;
};

// A veth pair: `end` is this computer's interface, `peer` the far side of the cable. The
// kernel gives `end` carrier only while both are up.
class VethPair {
 public:
  // Names the pair; add() or plugIn() makes it.
  VethPair(std::string name, std::string peerName);

  bool add() const;
  // The cable plugged in: the pair added, `address` (if any) on the end, the peer and the
  // end up; returns once the kernel reports the end up.
  bool plugIn(const std::string& address = "") const;

  NetInterface end;
  NetInterface peer;
};

}  // namespace velmora::testsupport
