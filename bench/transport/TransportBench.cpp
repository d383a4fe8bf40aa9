// A 1 GiB download three ways in one run: straight over loopback, through the
// PortForwarder and through a MuxFDClient stream, both over the test usbmuxd.
// Prints each rate and its ratio to the direct rate (goal: 0.5 or more).
//   velmora-transport-bench [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/transport/MuxFDClient.h"
#include "app/transport/PortForwarder.h"
#include "bench/transport/PhoneRelay.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"
#include "tests/transport/TransportTestSupport.h"

using namespace velmora;
using WallClock = std::chrono::steady_clock;

namespace {

double download(uint16_t port, uint64_t bytes) {
  const auto begin = WallClock::now();
  UniqueFd fd = testing::connectTcp(port);
  uint64_t got = 0;
  std::vector<char> buf(256 * 1024);
  while (got < bytes) {
    const ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  const double seconds = std::chrono::duration<double>(WallClock::now() - begin).count();
  if (got != bytes) {
    std::fprintf(stderr, "short download: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return static_cast<double>(bytes) / seconds;
}

double muxDownload(const std::shared_ptr<MuxFDClient>& client, uint16_t sourcePort,
                   uint64_t bytes) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t got = 0;
  bool closed = false;
  const auto begin = WallClock::now();
  auto stream = client->openStreamConfigured(MuxEndpoint::ipv4({127, 0, 0, 1}, sourcePort),
                                             [&](const std::shared_ptr<MuxStream>& s) {
                                               s->setOnData([&](Bytes b) {
                                                 std::lock_guard lock(m);
                                                 got += b.size();
                                                 cv.notify_all();
                                               });
                                               s->setOnClose([&] {
                                                 std::lock_guard lock(m);
                                                 closed = true;
                                                 cv.notify_all();
                                               });
                                             });
  if (!stream) {
    std::fprintf(stderr, "no mux stream\n");
    std::exit(1);
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return got >= bytes || closed; });
  const double seconds = std::chrono::duration<double>(WallClock::now() - begin).count();
  if (got < bytes) {
    std::fprintf(stderr, "short mux download: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  lock.unlock();
  // The callbacks point at this frame: clear them before the stream ends.
  stream->setOnData({});
  stream->setOnClose({});
  client->reset(stream);
  return static_cast<double>(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t bytes = mib * 1024 * 1024;
  testing::TcpServer source(testing::TcpServer::sender(bytes));
  bench::PhoneRelay phone;
  const std::string path = testing::uniqueSocketPath("bench-usbmuxd");
  testing::FakeUsbmuxd fake(path);
  testing::FakeUsbmuxd::Device device;
  device.id = 1;
  device.ports[1082] = source.port();
  device.ports[1090] = phone.port();
  fake.attach(device);
  if (!fake.start()) return 1;
  USBMux::Options options;
  options.socketPath = path;
  auto usbmux = USBMux::create(options);

  const double direct = download(source.port(), bytes);

  auto forwarder = PortForwarder::create(1, 1082, usbmux);
  if (!forwarder->start(0)) return 1;
  const double forwarded = download(forwarder->localPort(), bytes);
  forwarder->stop();

  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  auto client = MuxFDClient::create(
      MuxChannelType::tcp, 1, 1090, [](const std::string&) {}, usbmux);
  client->setOnStateChange([&](const MuxTransportState& s) {
    std::lock_guard lock(m);
    ready = ready || s.kind == MuxTransportState::Kind::ready;
    cv.notify_all();
  });
  client->start();
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; });
  }
  const double muxed = muxDownload(client, source.port(), bytes);
  client->setOnStateChange({});
  client->cancel();

  const auto line = [&](const char* name, double rate) {
    std::printf("%-28s %9.1f MiB/s  ratio %.2f\n", name, rate / (1024 * 1024), rate / direct);
  };
  std::printf("download of %llu MiB\n", static_cast<unsigned long long>(mib));
  line("direct loopback", direct);
  line("PortForwarder", forwarded);
  line("MuxFDClient stream", muxed);
  return 0;
}
