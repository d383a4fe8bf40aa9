// A download three ways, in rounds: straight over loopback, through the PortForwarder
// and through a MuxFDClient stream, both over the test usbmuxd with the test peer
// playing the phone. Each round's ratios are taken against that round's direct rate,
// and the medians are printed (goal: 0.5 or more). A fourth line feeds the MuxFDClient
// from a phone that only sends (no target behind it), to show how much of the mux
// path's cost is the phone's own relaying. CPU lines give this computer's side's own cost:
// the carrier's queue thread and the descriptor I/O threads, in ms per GiB.
//   velmora-transport-bench [MiB per download] [rounds]
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/transport/MuxFDClient.h"
#include "app/transport/PortForwarder.h"
#include "bench/transport/BulkPhone.h"
#include "platform/HeapPolicy.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"
#include "tests/peer/TestPeer.h"
#include "tests/support/TempDir.h"
#include "tests/transport/TransportTestSupport.h"

using namespace velmora;
using WallClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "velmora-transport-bench: %s\n", why.c_str());
  std::exit(1);
}

// CPU seconds (user + system) of one thread of this process.
double threadSeconds(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // Fields after the name start at "state"; utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string threadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// CPU seconds of the descriptor I/O threads plus, when given, one more thread.
double carrierSeconds(const std::string& queueTid = {}) {
  double total = queueTid.empty() ? 0 : threadSeconds(queueTid);
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return total;
  while (const dirent* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid != "." && tid != ".." && threadName(tid) == "velmora.fd.io")
      total += threadSeconds(tid);
  }
  ::closedir(dir);
  return total;
}

struct Figure {
  double rate = 0;        // bytes per second
  double cpuSeconds = 0;  // computer-side carrier CPU for the download
};

Figure download(uint16_t port, uint64_t bytes) {
  const double cpu0 = carrierSeconds();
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
  if (got != bytes) die("short download: " + std::to_string(got) + " bytes");
  return {static_cast<double>(bytes) / seconds, carrierSeconds() - cpu0};
}

// A MuxFDClient to `phonePort`, ready.
std::shared_ptr<MuxFDClient> readyClient(const std::shared_ptr<USBMux>& usbmux,
                                         uint16_t phonePort) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  auto client = MuxFDClient::create(
      MuxChannelType::tcp, 1, phonePort, [](const std::string&) {}, usbmux);
  client->setOnStateChange([&](const MuxTransportState& s) {
    std::lock_guard lock(m);
    ready = ready || s.kind == MuxTransportState::Kind::ready;
    cv.notify_all();
  });
  client->start();
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; })) die("no channel");
  lock.unlock();
  client->setOnStateChange({});
  return client;
}

Figure muxDownload(const std::shared_ptr<USBMux>& usbmux, uint16_t phonePort, uint16_t sourcePort,
                   uint64_t bytes) {
  auto client = readyClient(usbmux, phonePort);
  const std::string queueTid =
      client->queue()->sync([] { return std::to_string(::syscall(SYS_gettid)); });
  std::mutex m;
  std::condition_variable cv;
  uint64_t got = 0;
  bool closed = false;
  const double cpu0 = carrierSeconds(queueTid);
  const auto begin = WallClock::now();
  auto stream = client->openStreamConfigured(MuxEndpoint::ipv4({127, 0, 0, 1}, sourcePort),
                                             [&](const std::shared_ptr<MuxStream>& s) {
                                               s->setOnData([&](Bytes b) {
                                                 std::lock_guard lock(m);
                                                 got += b.size();
                                                 if (got >= bytes) cv.notify_all();
                                               });
                                               s->setOnClose([&] {
                                                 std::lock_guard lock(m);
                                                 closed = true;
                                                 cv.notify_all();
                                               });
                                             });
  if (!stream) die("no mux stream");
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return got >= bytes || closed; });
  const double seconds = std::chrono::duration<double>(WallClock::now() - begin).count();
  if (got < bytes) die("short mux download: " + std::to_string(got) + " bytes");
  lock.unlock();
  const double cpu = carrierSeconds(queueTid) - cpu0;
  // The callbacks point at this frame: clear them before the stream ends.
  stream->setOnData({});
  stream->setOnClose({});
  client->reset(stream);
  client->cancel();
  client->queue()->sync([] {});
  return {static_cast<double>(bytes) / seconds, cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The carrier runs in this process, under the heap policy VelmoraConnect sets.
  keepFreedHeapForReuse();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const uint64_t bytes = mib * 1024 * 1024;
  testing::TcpServer source(testing::TcpServer::sender(bytes));
  testpeer::TestPeer phone;
  const auto phonePort = phone.listen("127.0.0.1", 0, MuxChannelType::tcp);
  if (!phonePort) die("the test peer cannot listen");
  bench::BulkPhone bulkPhone(bytes);
  const testsupport::TempDir dir;
  const std::string path = dir.file("usbmuxd");
  testing::FakeUsbmuxd fake(path);
  testing::FakeUsbmuxd::Device device;
  device.id = 1;
  device.ports[1082] = source.port();
  device.ports[1090] = phonePort.value();
  device.ports[1091] = bulkPhone.port();
  fake.attach(device);
  if (!fake.start()) die("the test usbmuxd cannot bind");
  auto usbmux = fake.makeClient();

  const char* names[] = {"direct loopback", "PortForwarder", "MuxFDClient stream",
                         "MuxFDClient, bulk phone"};
  std::map<int, std::vector<double>> ratios, rates, cpu;
  std::printf("download of %llu MiB, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  for (int round = 0; round < rounds; ++round) {
    Figure f[4];
    f[0] = download(source.port(), bytes);
    auto forwarder = PortForwarder::create(1, 1082, usbmux);
    if (!forwarder->start(0)) die("the forwarder cannot listen");
    f[1] = download(forwarder->localPort(), bytes);
    forwarder->stop();
    f[2] = muxDownload(usbmux, 1090, source.port(), bytes);
    // Phone port 1091 leads to the bulk phone, which dials nothing.
    f[3] = muxDownload(usbmux, 1091, source.port(), bytes);
    std::printf("round %d:", round + 1);
    for (int i = 0; i < 4; ++i) {
      rates[i].push_back(f[i].rate);
      ratios[i].push_back(f[i].rate / f[0].rate);
      cpu[i].push_back(f[i].cpuSeconds * 1e3 * (1024.0 * 1024 * 1024) / static_cast<double>(bytes));
      std::printf("  %.0f MiB/s (%.2f)", f[i].rate / (1024 * 1024), f[i].rate / f[0].rate);
    }
    std::printf("\n");
  }
  std::printf("medians:\n");
  for (int i = 0; i < 4; ++i) {
    std::printf("%-26s %8.1f MiB/s  ratio %.2f", names[i], median(rates[i]) / (1024 * 1024),
                median(ratios[i]));
    if (i > 0) std::printf("  computer-side CPU %5.0f ms/GiB", median(cpu[i]));
    std::printf("\n");
  }
  return 0;
}
