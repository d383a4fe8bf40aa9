#pragma once
// A second host for root tests: the network namespace "velmora-phone", joined to the
// test's own namespace by a veth pair on 192.0.2.0/24 (this side macHost on "vm-mac",
// the phone phoneHost on "vm-phone"). Call setUp() after VELMORA_ENTER_PRIVATE_NAMESPACES;
// the destructor deletes the namespace.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace velmora::testing {

class PhoneHost {
 public:
  static constexpr const char* name = "velmora-phone";
  static constexpr const char* macHost = "192.0.2.1";
  static constexpr const char* phoneHost = "192.0.2.2";
  static constexpr const char* macInterface = "vm-mac";

  PhoneHost() = default;
  ~PhoneHost();
  PhoneHost(const PhoneHost&) = delete;
  PhoneHost& operator=(const PhoneHost&) = delete;

  // Creates the namespace and the link; false (with a test failure) when a step fails.
  bool setUp();

  // Runs fn on a thread that has entered the phone's namespace and waits for it.
  // Sockets made there stay in that namespace whichever thread uses them later.
  void inside(const std::function<void()>& fn) const;

  // A TCP socket listening on phoneHost:port (0 = any port).
  UniqueFd listen(uint16_t port = 0) const;
  // A TCP connection from the phone to host:port; empty when it is refused.
  UniqueFd connect(const std::string& host, uint16_t port) const;

 private:
  bool created_ = false;
};

}  // namespace velmora::testing
