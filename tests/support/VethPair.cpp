/*
 * Builds virtual Ethernet links for tests by running the ip tool. Interface changes go through one
 * helper that prepends the tool's path and hands the argument vector to run(), so a failing
 * command returns false and also records a test failure. A pair is created first, then its ends
 * are addressed and brought up through the same interface methods.
 */
#include "tests/support/VethPair.h"

#include <chrono>

#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora::testsupport {

bool NetInterface::ip(std::vector<std::string> words) const {
  words.insert(words.begin(), ipTool());
  return run(words);
}

bool NetInterface::up() const {
  return ip({"link", "set", name_, "up"});
}

bool NetInterface::down() const {
  return ip({"link", "set", name_, "down"});
}

bool NetInterface::addAddress(const std::string& address, const std::string& peer) const {
  if (peer.empty()) return ip({"addr", "add", address, "dev", name_});
  return ip({"addr", "add", address, "peer", peer, "dev", name_});
}

bool NetInterface::flushAddresses() const {
  return ip({"addr", "flush", "dev", name_});
}

std::vector<std::string> NetInterface::route(const std::string& verb,
                                             const std::string& destination,
                                             const std::string& via) const {
  std::vector<std::string> words = {"route", verb, destination};
  if (!via.empty()) words.insert(words.end(), {"via", via});
  words.insert(words.end(), {"dev", name_});
  return words;
}

bool NetInterface::addRoute(const std::string& destination, const std::string& via) const {
  return ip(route("add", destination, via));
}

bool NetInterface::deleteRoute(const std::string& destination, const std::string& via) const {
  return ip(route("del", destination, via));
}

bool NetInterface::waitForOperState(const std::string& state) const {
  const std::string tool = ipTool();
  // Each look runs the tool, so it looks less often than a plain wait.
  const bool reached = waitUntil(
      [&] {
        std::string out;
        // The surrounding spaces force a whole-word match: waiting for DOWN does not accept "state
        // LOWERLAYERDOWN".
        return run({tool, "-o", "link", "show", "dev", name_}, &out) &&
               out.find(" state " + state + " ") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (!reached) ADD_FAILURE() << name_ << " never reached the state " << state;
  return reached;
}

VethPair::VethPair(std::string name, std::string peerName)
    : end(std::move(name)), peer(std::move(peerName)) {}

bool VethPair::add() const {
  return run({ipTool(), "link", "add", end.name(), "type", "veth", "peer", "name", peer.name()});
}

bool VethPair::plugIn(const std::string& address) const {
  // Stops at the first step that fails, leaving earlier ones in place. A veth end has carrier only
  // while both ends are up, so the wait for UP must come last.
  return add() && (address.empty() || end.addAddress(address)) && peer.up() && end.up() &&
         end.waitForOperState("UP");
}

}  // namespace velmora::testsupport
