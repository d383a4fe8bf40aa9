// The test resolver as a program, for benchmarks: DNS-over-HTTPS on
// ADDRESS:PORT and, with --udp-port, the same answers over plain UDP on
// 127.0.0.1 (the upstream of a conventional forwarder). Runs until SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/daemon/dns/peer/TestDoHServer.h"

using velmora::testpeer::TestDoHServer;

namespace {
// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The loop in main polls it.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string address = "192.0.2.1", cert, key;
  int port = 443, udpPort = 0;
  long delayMicros = 0;
  // Arguments are taken in pairs, so a last flag without a value is ignored: with "--port 53
  // --key", argc is 4 and the loop ends at i = 3.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--address")
      address = value;
    else if (flag == "--port")
      port = std::stoi(value);
    else if (flag == "--cert")
      cert = value;
    else if (flag == "--key")
      key = value;
    else if (flag == "--udp-port")
      udpPort = std::stoi(value);
    else if (flag == "--delay-us")
      delayMicros = std::stol(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // Installed before the server starts, so a signal during startup still leads to an orderly exit
  // at the first loop test.
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::string error;
  auto server = TestDoHServer::start(address, static_cast<uint16_t>(port), cert, key, &error);
  if (!server) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  server->setDelay(std::chrono::microseconds(delayMicros));

  int udp = -1;
  if (udpPort) {
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(udpPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::fprintf(stderr, "cannot bind udp port %d: %s\n", udpPort, std::strerror(errno));
      return 1;
    }
  }
  // Printed only once every requested socket is bound. The flush matters when stdout is a pipe,
  // where the line would otherwise stay in the buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[4096];
  while (!stopRequested) {
    if (udp < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    pollfd p{udp, POLLIN, 0};
    // The 200 ms timeout bounds how long a stop request goes unseen. A signal also ends poll early
    // with -1, which leads back to the loop condition.
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    // This loop answers one datagram at a time, so the delay also caps the rate: 1000 microseconds
    // allows at most about 1000 UDP answers a second.
    if (delayMicros) std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
    const std::string answer =
        TestDoHServer::answerFor(std::string(buffer, static_cast<size_t>(n)));
    ::sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
  if (udp >= 0) ::close(udp);
  return 0;
}
