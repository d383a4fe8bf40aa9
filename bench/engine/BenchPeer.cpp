// Both ends of the engine benchmark's transfers.
//   velmora_bench_peer serve ADDR PORT
//   velmora_bench_peer down|up ADDR PORT BYTES [BIND]      prints "MBps X"
// BIND is a source address, or "socks" to go through 127.0.0.1:1080.
//   velmora_bench_peer short ADDR PORT COUNT PARALLEL [BIND] prints "cps X"
// A connection starts with one command byte and an 8-byte big-endian count:
// 'D' the server sends that many bytes; 'U' it reads them and answers one
// byte; 'S' it reads 100 bytes, answers 100 and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t chunk = 256 * 1024;

// Accepts numeric IPv4 addresses only, and ends the whole program with status 2 on anything else.
sockaddr_in address(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return sa;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show
    // up as an error here; otherwise SIGPIPE would end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer closed before all n bytes came, which counts as failure just like an
    // error.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads and discards `n` bytes.
bool drain(int fd, uint64_t n) {
  std::vector<uint8_t> buf(chunk);
  while (n) {
    const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

// Sends n filler bytes in pieces of at most one chunk: 600000 goes out as 262144, 262144 and
// 75712.
bool pour(int fd, uint64_t n) {
  std::vector<uint8_t> buf(chunk, 0x5a);
  while (n) {
    const size_t k = std::min<uint64_t>(n, buf.size());
    if (!writeAll(fd, buf.data(), k)) return false;
    n -= k;
  }
  return true;
}

// Handles one command and leaves closing the socket to the caller. An unknown command byte gets no
// answer, just the close.
void serveOne(int fd) {
  uint8_t head[9];
  if (!readAll(fd, head, sizeof head)) return;
  uint64_t n = 0;
  // Big-endian, so each byte shifts the earlier ones up: a count ending in bytes 1, 0 with zeros
  // before them is 256.
  for (int i = 1; i < 9; ++i) n = n << 8 | head[i];
  if (head[0] == 'D') {
    pour(fd, n);
  } else if (head[0] == 'U') {
    // The command byte goes back as the acknowledgement, and only once all n bytes have arrived,
    // so the sender's clock covers delivery.
    if (drain(fd, n)) writeAll(fd, head, 1);
  } else if (head[0] == 'S') {
    uint8_t b[100];
    if (readAll(fd, b, sizeof b)) writeAll(fd, b, sizeof b);
  }
}

int serve(const char* ip, int port) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets the server be restarted on the same port while connections of the previous run are still
  // in TIME_WAIT.
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = address(ip, port);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::thread> workers;
  // All 16 threads accept from the same socket and serve one connection at a time, so further
  // clients wait in the listen queue. The threads loop forever; the joins below keep the process
  // alive until it is killed.
  for (int i = 0; i < 16; ++i) {
    workers.emplace_back([l] {
      for (;;) {
        const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveOne(fd);
        ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  return 0;
}

// BIND "socks" dials through the SOCKS5 server on 127.0.0.1:1080 instead, the
// reference for how fast the proxy alone is.
int dialSocks(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in proxy = address("127.0.0.1", 1080);
  // A SOCKS5 connect request for an IPv4 target. Bytes 4 to 7 are filled in below, already in
  // network order; the port follows high byte first, so 8080 becomes 31, 144.
  uint8_t req[10] = {
      5, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  const sockaddr_in target = address(ip, port);
  std::memcpy(req + 4, &target.sin_addr, 4);
  uint8_t reply[10];
  const uint8_t greeting[3] = {5, 1, 0};
  // The steps must run in this order, and the first failure skips the rest. Reading exactly 2 and
  // then 10 reply bytes leaves the stream at the first byte of the target's own data.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 ||
      !writeAll(fd, greeting, 3) || !readAll(fd, reply, 2) || reply[1] != 0 ||
      !writeAll(fd, req, sizeof req) || !readAll(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dial(const char* ip, int port, const char* bind) {
  if (bind && std::strcmp(bind, "socks") == 0) return dialSocks(ip, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind) {
    // With port 0, bind would otherwise reserve a local port at once. Leaving the choice to
    // connect lets ports be shared between different destinations, so many short connections run
    // out of them later.
    setsockopt(fd, SOL_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in b = address(bind, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const sockaddr_in sa = address(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void header(uint8_t* h, char cmd, uint64_t n) {
  h[0] = static_cast<uint8_t>(cmd);
  // Fills from the last byte backwards, taking the low 8 bits each round, the reverse of the loop
  // in serveOne.
  for (int i = 8; i >= 1; --i, n >>= 8) h[i] = static_cast<uint8_t>(n);
}

int transfer(bool down, const char* ip, int port, uint64_t bytes, const char* bind) {
  const int fd = dial(ip, port, bind);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  uint8_t h[9];
  header(h, down ? 'D' : 'U', bytes);
  // The clock starts after dialling, so connection set-up is not part of the transfer rate.
  const auto t0 = Clock::now();
  bool ok = writeAll(fd, h, sizeof h);
  if (down) {
    ok = ok && drain(fd, bytes);
  } else {
    uint8_t ack;
    // Without waiting for the acknowledgement, the time would stop while data still sat in the
    // socket buffers.
    ok = ok && pour(fd, bytes) && readAll(fd, &ack, 1);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "transfer failed\n");
    return 1;
  }
  // Megabytes are decimal: 1000000000 bytes in 2 s prints 500.0.
  std::printf("MBps %.1f\n", static_cast<double>(bytes) / s / 1e6);
  return 0;
}

int shortConnections(const char* ip, int port, int count, int parallel, const char* bind) {
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      // 9 header bytes plus the 100 the server reads, sent in one call.
      uint8_t request[109] = {}, b[100];
      header(request, 'S', 0);
      // The shared counter hands out each number once, so the total is exactly count however the
      // threads interleave: with 10 and 4 threads, numbers 0 to 9 dial and the next four end the
      // threads.
      while (next.fetch_add(1) < count) {
        const int fd = dial(ip, port, bind);
        const bool ok =
            fd >= 0 && writeAll(fd, request, sizeof request) && readAll(fd, b, sizeof b);
        if (!ok) failed.fetch_add(1);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The rate includes dialling and also counts failed attempts, so read it together with the
  // failure count, which decides the exit status.
  std::printf("cps %.0f failed %d\n", count / s, failed.load());
  return failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], std::atoi(argv[3]));
  if ((mode == "down" || mode == "up") && argc >= 5)
    return transfer(mode == "down", argv[2], std::atoi(argv[3]),
                    std::strtoull(argv[4], nullptr, 10), argc > 5 ? argv[5] : nullptr);
  if (mode == "short" && argc >= 6)
    return shortConnections(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                            argc > 6 ? argv[6] : nullptr);
  std::fprintf(stderr, "usage: see the comment at the top of BenchPeer.cpp\n");
  return 2;
}
