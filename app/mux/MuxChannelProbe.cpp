// The channel probe of MuxForwarder: one stream per TCP conduit to the probe destination,
// judged on the forwarder's queue whenever the phone writes or changes the stream's state,
// and at the two deadlines, until the phone's line, a SYN_ACK outcome or the timeout.
#include <algorithm>
#include <optional>
#include <utility>

#include "app/mux/MuxForwarder.h"

namespace velmora {

namespace {

constexpr auto seenOpenLongEnough = std::chrono::milliseconds(1500);

// One probe run: results collected on the forwarder's queue until every conduit has one.
struct ProbeRun {
  std::vector<MuxChannelProbeResult> results;
  std::size_t remaining = 0;
  MuxForwarder::ProbeCompletion completion;

  // Must be called exactly once per conduit: `remaining` is unsigned and would wrap below zero.
  // Results arrive in finishing order, so the last call sorts them by channel before handing them
  // on.
  void collect(MuxChannelProbeResult result) {
    results.push_back(std::move(result));
    if (--remaining > 0) return;
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.channel < b.channel; });
    auto done = std::move(completion);
    if (done) done(std::move(results));
  }
};

struct ConduitProbe : std::enable_shared_from_this<ConduitProbe> {
  std::shared_ptr<ProbeRun> run;
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<MuxStreamConduit> conduit;
  std::shared_ptr<MuxStream> stream;
  std::shared_ptr<ProbeInbox> inbox;
  std::int64_t index = 0;
  std::chrono::duration<double> timeout{0};
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> firstOpen;
  bool finished = false;

  double secondsSince(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration<double>(queue->now() - t).count();
  }

  void finish(MuxChannelProbeResult::Outcome outcome) {
    finished = true;
    if (stream->state() != MuxStreamState::closed) conduit->reset(stream);
    run->collect({index, std::move(outcome), secondsSince(start)});
  }

  // Runs again at `delay` from now; the timer holds the probe until its result.
  void pollAfter(std::chrono::nanoseconds delay) {
    queue->after(delay, [self = shared_from_this()] { self->poll(); });
  }

  void poll() {
    if (finished) return;
    const auto now = queue->now();
    if (auto line = inbox->takeLine()) {
      finish(MuxChannelProbeResult::Status{std::move(*line)});
      return;
    }
    const MuxStreamStatus status = stream->status();
    switch (status.state) {
      case MuxStreamState::closed:
        if (status.openFailure) {
          finish(MuxChannelProbeResult::Alive{*status.openFailure});
        } else if (firstOpen) {
          finish(MuxChannelProbeResult::Alive{MuxSynAckStatus::ok});
        } else {
          finish(MuxChannelProbeResult::Reset{});
        }
        return;
      case MuxStreamState::open:
      case MuxStreamState::halfClosedLocal:
      case MuxStreamState::halfClosedRemote:
        if (!firstOpen) {
          firstOpen = now;
          pollAfter(seenOpenLongEnough);
        }
        if (now - *firstOpen >= seenOpenLongEnough) {
          finish(MuxChannelProbeResult::Alive{MuxSynAckStatus::ok});
          return;
        }
        break;
      case MuxStreamState::opening:
        break;
    }
    if (now - start >= timeout) {
      if (firstOpen) {
        finish(MuxChannelProbeResult::Alive{MuxSynAckStatus::ok});
      } else {
        finish(MuxChannelProbeResult::Timeout{});
      }
    }
  }
};

// Hands the completion on once; a request dropped unrun (its forwarder, or the
// forwarder's queue, went away first) completes with no results, so that a caller
// waiting for it is never left waiting.
class PendingProbe {
 public:
  explicit PendingProbe(MuxForwarder::ProbeCompletion completion)
      : completion_(std::move(completion)) {}
  PendingProbe(const PendingProbe&) = delete;
  PendingProbe& operator=(const PendingProbe&) = delete;
  // Runs on whichever thread drops the last reference, which need not be the forwarder's queue.
  ~PendingProbe() {
    if (completion_) completion_({});
  }
  // Exchanges with an empty function, because a moved-from std::function is not guaranteed to be
  // empty and the destructor tests it.
  MuxForwarder::ProbeCompletion take() { return std::exchange(completion_, {}); }

 private:
  MuxForwarder::ProbeCompletion completion_;
};

}  // namespace

std::string describe(const MuxChannelProbeResult::Outcome& outcome) {
  struct Visitor {
    std::string operator()(const MuxChannelProbeResult::Status& s) const {
      return "status(" + s.line + ")";
    }
    std::string operator()(const MuxChannelProbeResult::Alive& a) const {
      return "alive(" + std::string(name(a.status)) + ")";
    }
    std::string operator()(const MuxChannelProbeResult::NotReady&) const { return "notReady"; }
    std::string operator()(const MuxChannelProbeResult::Reset&) const { return "reset"; }
    std::string operator()(const MuxChannelProbeResult::Timeout&) const { return "timeout"; }
  };
  return std::visit(Visitor{}, outcome);
}

void MuxForwarder::probeChannels(std::chrono::duration<double> timeout,
                                 ProbeCompletion completion) {
  auto pending = std::make_shared<PendingProbe>(std::move(completion));
  queue_->async([weakSelf = weak_from_this(), timeout, pending] {
    if (auto self = weakSelf.lock()) self->probeAllConduits(timeout, pending->take());
  });
}

void MuxForwarder::probeAllConduits(std::chrono::duration<double> timeout,
                                    ProbeCompletion completion) {
  auto run = std::make_shared<ProbeRun>();
  run->remaining = conduits_.size();
  run->completion = std::move(completion);
  for (std::size_t i = 0; i < conduits_.size(); ++i) {
    auto probe = std::make_shared<ConduitProbe>();
    probe->run = run;
    probe->queue = queue_;
    probe->conduit = conduits_[i];
    probe->index = static_cast<std::int64_t>(i);
    probe->timeout = timeout;
    probe->start = queue_->now();
    probe->inbox = std::make_shared<ProbeInbox>();
    // What the phone does wakes the probe on this queue; a wake-up after the result finds
    // it finished, or gone.
    auto wake = [weakProbe = std::weak_ptr<ConduitProbe>(probe),
                 weakQueue = std::weak_ptr<SerialQueue>(queue_)] {
      if (auto queue = weakQueue.lock()) {
        queue->async([weakProbe] {
          if (auto p = weakProbe.lock()) p->poll();
        });
      }
    };
    probe->stream = probe->conduit->openStreamConfigured(
        MuxEndpoint::livenessProbe(),
        [inbox = probe->inbox, wake](const std::shared_ptr<MuxStream>& s) {
          s->setOnData([inbox, wake](Bytes bytes) {
            inbox->append(bytes);
            wake();
          });
          s->setOnStateChange(wake);
          s->setOnClose(wake);
        });
    if (!probe->stream) {
      run->collect({probe->index, MuxChannelProbeResult::NotReady{}, 0.0});
      continue;
    }
    probe->pollAfter(std::chrono::ceil<std::chrono::nanoseconds>(timeout));
    probe->poll();
  }
}

}  // namespace velmora
