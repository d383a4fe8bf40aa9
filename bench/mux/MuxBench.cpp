// Bulk transfer through two MuxChannels back to back in memory: this computer's side sends 32 KiB
// chunks (the SOCKS5 bridge's upload size) under flow control, a phone side written here
// answers the SYNs, takes the payloads into a destination buffer and returns credit with its
// channel's WINDOW_UPDATE frames. Frames cross between the two as whole buffers, as a
// carrier's writer and reader would hand them on, and the pipe holds at most a socket
// buffer's worth before the phone side reads.
//
// The baseline is a plain memcpy of the same bytes from the same source to the same
// destination. At the end the run prints each channel result as a ratio to that baseline
// and 64 streams against one. Goals: 1 stream >= 0.3 of the plain copy; 64 streams lose
// no more than 20 % against 1.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxFrame.h"

using namespace velmora;

namespace {

constexpr std::size_t totalBytes = 64u << 20;
constexpr std::size_t chunkBytes = 32768;
constexpr std::uint32_t phoneWindow = 262144;
// Bytes the pipe holds before the other side reads them: the USB carrier's socket buffer.
constexpr std::size_t pipeBytes = 512 * 1024;

struct Buffers {
  Bytes src = Bytes(totalBytes);
  Bytes dst = Bytes(totalBytes);
  Buffers() {
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 131);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void BM_PlainCopy(benchmark::State& state) {
  auto& b = buffers();
  for (auto _ : state) {
    for (std::size_t off = 0; off < totalBytes; off += chunkBytes) {
      std::memcpy(b.dst.data() + off, b.src.data() + off, chunkBytes);
    }
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes));
}

struct Flow {
  std::shared_ptr<MuxStream> stream;
  std::size_t base = 0;      // this flow's slice of src and dst
  std::size_t sent = 0;      // bytes handed to the channel in this round
  std::size_t received = 0;  // bytes the phone side took in this round
  bool ready = true;         // one chunk in flight, as the bridge does
};

struct BackToBack {
  std::shared_ptr<MuxChannel> computer = MuxChannel::create(MuxChannelType::tcp, 0x400000);
  std::shared_ptr<MuxChannel> phone = MuxChannel::create(MuxChannelType::tcp, phoneWindow);
  std::vector<Bytes> computerToPhone, phoneToComputer, inFlight;
  std::size_t computerToPhoneBytes = 0;
  std::vector<Flow> flows;
  std::map<std::uint32_t, std::size_t> flowOfStream;
  std::size_t slice;

  explicit BackToBack(std::size_t streams) : flows(streams), slice(totalBytes / streams) {
    computer->setSendBytes([this](Bytes frame, MuxCompletion written) {
      computerToPhoneBytes += frame.size();
      computerToPhone.push_back(std::move(frame));
      if (written) written();
    });
    phone->setSendBytes([this](Bytes frame, MuxCompletion written) {
      phoneToComputer.push_back(std::move(frame));
      if (written) written();
    });
    phone->setOnAccept([this](const std::shared_ptr<MuxStream>& s) {
      Bytes ack{static_cast<std::uint8_t>(MuxSynAckStatus::ok)};
      appendBE32(ack, phoneWindow);
      phoneToComputer.push_back(MuxFrame::encode(MuxFrameType::synAck, s->streamID(), ack));
      Flow& f = flows[flowOfStream.at(s->streamID())];
      auto& dst = buffers().dst;
      s->setOnData([&f, &dst](Bytes payload) {
        std::memcpy(dst.data() + f.base + f.received, payload.data(), payload.size());
        f.received += payload.size();
      });
    });
    for (std::size_t i = 0; i < flows.size(); ++i) {
      flows[i].base = i * slice;
      flows[i].stream = computer->openStream(MuxEndpoint::ipv4({10, 0, 0, 1}, 443));
      flowOfStream[flows[i].stream->streamID()] = i;
    }
    pump();
  }

  // Hands every frame written so far to the other side, until both pipes are empty.
  void pump() {
    while (!computerToPhone.empty() || !phoneToComputer.empty()) {
      inFlight.clear();
      std::swap(inFlight, computerToPhone);
      computerToPhoneBytes = 0;
      for (const auto& f : inFlight) phone->feed(f);
      inFlight.clear();
      std::swap(inFlight, phoneToComputer);
      for (const auto& f : inFlight) computer->feed(f);
    }
  }

  bool round() {
    for (auto& f : flows) f.sent = f.received = 0;
    const auto& src = buffers().src;
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& f : flows) {
        while (f.ready && f.sent < slice) {
          const std::size_t n = std::min(chunkBytes, slice - f.sent);
          const auto* p = src.data() + f.base + f.sent;
          f.ready = false;
          f.sent += n;
          computer->send(f.stream, Bytes(p, p + n), [&f] { f.ready = true; });
          if (computerToPhoneBytes >= pipeBytes) pump();
        }
        busy = busy || f.sent < slice || !f.ready;
      }
      pump();
    }
    for (const auto& f : flows) {
      if (f.received != slice || f.stream->state() != MuxStreamState::open) return false;
    }
    return true;
  }
};

void BM_ChannelBulk(benchmark::State& state) {
  BackToBack pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.round()) {
      state.SkipWithError("transfer incomplete");
      break;
    }
    benchmark::ClobberMemory();
  }
  if (std::memcmp(buffers().src.data(), buffers().dst.data(), pair.slice * pair.flows.size()) !=
      0) {
    state.SkipWithError("bytes corrupted in transit");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes));
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelBulk)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = rate("BM_PlainCopy"), one = rate("BM_ChannelBulk/1"),
                 many = rate("BM_ChannelBulk/64");
    if (copy <= 0 || one <= 0 || many <= 0) return;
    std::printf("\nplain copy          %8.0f MiB/s\n", copy / (1 << 20));
    std::printf("channel, 1 stream   %8.0f MiB/s  ratio to plain copy %.2f (goal >= 0.30)\n",
                one / (1 << 20), one / copy);
    std::printf(
        "channel, 64 streams %8.0f MiB/s  ratio to plain copy %.2f, to 1 stream %.2f "
        "(goal >= 0.80)\n",
        many / (1 << 20), many / copy, many / one);
  }

 private:
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The copy buffers first, so that they are placed as without the setting below. Then keep
  // glibc from handing the top of its heap back to the kernel whenever 128 KiB are free
  // there: the 64-stream case's in-flight chunks swing around that mark, and every round
  // would fault the pages in again. That measures the allocator, not the channel.
  buffers();
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
