// velmora-test-peer: plays the phone for manual and scripted tests. Not shipped.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/peer/PairingCode.h"
#include "tests/peer/TestPeer.h"

using namespace velmora;
using namespace velmora::testpeer;

namespace {

constexpr const char* usage =
    "usage: velmora-test-peer [options]\n"
    "  --tcp-listen [HOST:]PORT  a tcp-kind channel per accepted connection (HOST 127.0.0.1)\n"
    "  --udp-listen [HOST:]PORT  a udp-kind channel per accepted connection\n"
    "  --udp-datagrams [HOST:]PORT  a udp-kind channel per remote over UDP, a datagram per frame\n"
    "  --tcp-dial HOST:PORT      dial out and serve a tcp-kind channel\n"
    "  --udp-dial HOST:PORT      dial out and serve a udp-kind channel\n"
    "  --token HEX               bytes sent first on every dial (the pairing token)\n"
    "  --pairing-code TEXT       dial both channels as a phone that scanned TEXT\n"
    "  --host HOST               address for --pairing-code (default: its first address)\n"
    "  --never-answer            never answer a SYN\n"
    "  --answer-delay-ms N       answer each SYN N ms late\n"
    "  --reset-streams           answer every SYN with RST\n"
    "  --bad-frame               answer a SYN with a frame of version 2\n"
    "  --window N                receive window carried by each SYN_ACK\n"
    "  --probe-line TEXT         line sent on a stream to 198.18.0.1:49002\n"
    "Port 0 listens on a free port; each listener prints \"listening KIND HOST:PORT\".\n";

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> parseHostPort(const std::string& text, bool hostOptional) {
  std::string host = hostOptional ? "127.0.0.1" : "";
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // An explicit but empty host, as in ":80", is refused even where the host is optional, because
  // it has replaced the default. The test on `end` refuses trailing text such as "80x"; port 0
  // passes.
  if (host.empty() || port.empty() || *end != '\0' || p < 0 || p > 65535) return std::nullopt;
  return HostPort{host, static_cast<std::uint16_t>(p)};
}

// Reads two digits per byte, so "0a1f" gives 10 and 31. An odd length is refused, and empty text
// gives an empty result, which makes a dial send nothing first.
std::optional<Bytes> parseHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Returns the exit status instead of calling exit(), so that main() unwinds and a TestPeer that
// already exists is destroyed properly.
int die(const std::string& message) {
  std::fprintf(stderr, "velmora-test-peer: %s\n%s", message.c_str(), usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // When `datagrams` is set the action is a UDP listener; otherwise `listen` chooses between
  // listening and dialling.
  struct Action {
    bool listen;
    bool datagrams = false;
    MuxChannelType type;
    HostPort at;
  };
  std::vector<Action> actions;
  PeerBehaviour behaviour;
  Bytes token;
  std::optional<std::string> pairingCode, pairingHost;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument by advancing the loop's own index, so the loop does not see it again
    // as an option. Whatever follows is taken, even text that starts with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--tcp-listen" || arg == "--udp-listen" || arg == "--tcp-dial" ||
        arg == "--udp-dial") {
      const bool listen = arg.find("listen") != std::string::npos;
      const auto v = value();
      // `listen` doubles as the flag that makes the host optional: a listener can default to
      // loopback, a dial has to name its host.
      const auto hp = v ? parseHostPort(*v, listen) : std::nullopt;
      if (!hp) return die("bad address for " + arg);
      actions.push_back({listen, false,
                         arg.rfind("--tcp", 0) == 0 ? MuxChannelType::tcp : MuxChannelType::udp,
                         *hp});
    } else if (arg == "--udp-datagrams") {
      const auto v = value();
      const auto hp = v ? parseHostPort(*v, true) : std::nullopt;
      if (!hp) return die("bad address for " + arg);
      actions.push_back({true, true, MuxChannelType::udp, *hp});
    } else if (arg == "--token") {
      const auto v = value();
      auto bytes = v ? parseHex(*v) : std::nullopt;
      if (!bytes) return die("bad --token");
      token = *bytes;
    } else if (arg == "--pairing-code") {
      pairingCode = value();
      if (!pairingCode) return die("missing --pairing-code text");
    } else if (arg == "--host") {
      pairingHost = value();
      if (!pairingHost) return die("missing --host");
    } else if (arg == "--never-answer") {
      behaviour.neverAnswer = true;
    } else if (arg == "--reset-streams") {
      behaviour.resetStreams = true;
    } else if (arg == "--bad-frame") {
      behaviour.badFrame = true;
    } else if (arg == "--answer-delay-ms" || arg == "--window") {
      const auto v = value();
      char* end = nullptr;
      const unsigned long n = v ? std::strtoul(v->c_str(), &end, 10) : 0;
      // The limit is the largest 32-bit value, so the cast to the window's type below loses
      // nothing.
      if (!v || *end != '\0' || n > 0xFFFFFFFFul) return die("bad number for " + arg);
      if (arg == "--window") {
        if (n == 0) return die("--window must be above 0");
        behaviour.receiveWindow = static_cast<std::uint32_t>(n);
      } else {
        behaviour.answerDelay = std::chrono::milliseconds(n);
      }
    } else if (arg == "--probe-line") {
      const auto v = value();
      if (!v) return die("missing --probe-line text");
      behaviour.probeLine = *v;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else {
      return die("unknown option " + arg);
    }
  }
  // Handled after the whole command line is read, so --host may stand before or after the code.
  // The code's token replaces one from --token, and as there is a single token, other dials on the
  // command line send it too.
  if (pairingCode) {
    const auto code = parsePairingCode(*pairingCode);
    if (!code) return die("not a pairing code");
    const std::string host =
        pairingHost ? *pairingHost : (code->addresses.empty() ? "" : code->addresses.front());
    if (host.empty()) return die("the pairing code names no address; give --host");
    token = code->token;
    actions.push_back({false, false, MuxChannelType::tcp, {host, code->tcpPort}});
    actions.push_back({false, false, MuxChannelType::udp, {host, code->udpPort}});
  }
  if (actions.empty()) return die("nothing to do");

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask. Were the signals left unblocked in the peer's loop threads, one
  // of those could take SIGTERM and end the process before sigwait() returned.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the other side has closed then fails with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // Every DATA payload is a fresh 64 KiB buffer: keep freed memory instead of returning it
  // to the kernel and faulting it in again for the next one.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Without this a large buffer could get a mapping of its own, which free() gives back to the
  // kernel whatever the trim threshold says. Blocks below 16 MiB now come from the heap.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);

  TestPeer peer(behaviour);
  // Actions run in command-line order, the pairing dials last. The first failure ends the program
  // with status 2 and takes down what was already listening or connected.
  for (const auto& a : actions) {
    const char* kind = a.type == MuxChannelType::tcp ? "tcp" : "udp";
    if (a.datagrams) {
      auto port = peer.listenDatagrams(a.at.host, a.at.port, a.type);
      if (!port) return die("cannot listen on " + a.at.host + ": " + port.error().message());
      std::printf("listening udp-datagrams %s:%u\n", a.at.host.c_str(), unsigned{*port});
    } else if (a.listen) {
      auto port = peer.listen(a.at.host, a.at.port, a.type);
      if (!port) return die("cannot listen on " + a.at.host + ": " + port.error().message());
      std::printf("listening %s %s:%u\n", kind, a.at.host.c_str(), unsigned{*port});
    } else {
      auto dialled = peer.dial(a.at.host, a.at.port, a.type, token);
      if (!dialled) return die("cannot dial " + a.at.host + ": " + dialled.error().message());
      std::printf("dialled %s %s:%u\n", kind, a.at.host.c_str(), unsigned{a.at.port});
    }
    // Output to a pipe is buffered in blocks, so a script waiting for the port would otherwise see
    // nothing while the program sits in sigwait().
    std::fflush(stdout);
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  // Leaving main() destroys the peer, which closes its listeners and channels and joins its
  // threads.
  return 0;
}
