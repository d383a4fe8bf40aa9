/*
 * Builds the phone's network namespace with the ip tool and opens sockets inside it. setUp has to
 * succeed first, because listen and connect go through inside, which enters the namespace by its
 * path under /run/netns. Both return an empty descriptor on failure, so callers must check it.
 */
#include "tests/transport/PhoneHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestNamespaces.h"

namespace velmora::testing {

namespace {

sockaddr_in ipv4(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace

PhoneHost::~PhoneHost() {
  // Deleting the namespace takes its end of the veth pair along, and the end on this side goes
  // with it.
  if (created_) testsupport::run({testsupport::ipTool(), "netns", "del", name});
}

bool PhoneHost::setUp() {
  const std::string ip = testsupport::ipTool();
  using testsupport::run;
  if (!run({ip, "netns", "add", name})) return false;
  // Set before the link commands, so the destructor cleans up even if one of them fails. If the
  // add itself fails, a namespace of that name made elsewhere is left alone.
  created_ = true;
  return run({ip, "link", "add", macInterface, "type", "veth", "peer", "name", "vm-phone", "netns",
              name}) &&
         run({ip, "addr", "add", std::string(macHost) + "/24", "dev", macInterface}) &&
         run({ip, "link", "set", macInterface, "up"}) &&
         run({ip, "-n", name, "addr", "add", std::string(phoneHost) + "/24", "dev", "vm-phone"}) &&
         run({ip, "-n", name, "link", "set", "vm-phone", "up"}) &&
         run({ip, "-n", name, "link", "set", "lo", "up"});
}

void PhoneHost::inside(const std::function<void()>& fn) const {
  // setns changes only the calling thread, so a short-lived thread leaves the caller in its own
  // namespace. The join also keeps the captured references valid.
  std::thread([&] {
    const UniqueFd ns(::open((std::string("/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << name << ": " << std::strerror(errno);
      return;
    }
    fn();
  }).join();
}

UniqueFd PhoneHost::listen(uint16_t port) const {
  UniqueFd fd;
  inside([&] {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = ipv4(phoneHost, port);
    // If either step fails, s closes the socket at the end of the lambda and fd stays empty.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(s.get(), 16) == 0) {
      fd = std::move(s);
    }
  });
  return fd;
}

UniqueFd PhoneHost::connect(const std::string& host, uint16_t port) const {
  UniqueFd fd;
  inside([&] {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A test that waits for bytes that never come fails instead of hanging.
    const timeval limit{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in addr = ipv4(host, port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      fd = std::move(s);
    }
  });
  return fd;
}

}  // namespace velmora::testing
