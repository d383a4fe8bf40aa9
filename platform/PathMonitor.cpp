/*
 * Watches the kernel's network tables on a thread of its own and reports a path when it differs
 * from the last one. Netlink events serve only as a signal that something changed: they are
 * drained unread, and after a short wait a full snapshot is dumped and handed to the evaluation
 * function the monitor was made with. Results travel through a block on the caller's queue.
 * start() and cancel() share a mutex, an eventfd wakes the thread to stop it, and the cancelled
 * flag holds back blocks still queued.
 */
#include "platform/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/NetworkManagerMetered.h"
#include "platform/PathEvaluation.h"
#include "platform/Process.h"
#include "platform/RouteSnapshot.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Changes come in bursts (a link going up brings its addresses and routes): the
// dump waits for a quiet moment, but never longer than the burst limit.
constexpr auto quietPeriod = 100ms;
// Events every 50 ms would push the dump back for ever; with this limit it comes 1 s after the
// first of them.
constexpr auto burstLimit = 1s;
constexpr auto retryAfterFailure = 5s;

UniqueFd openEventSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fd;
  // Asks for 1 MiB so that a burst fits. The result is ignored, because lost events are made good
  // by the dump anyway.
  const int buffer = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Reads every queued event; their content does not matter, a fresh dump follows.
void drain(int fd) {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // ENOBUFS: events were lost, which the dump makes good.
    if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
    return;
  }
}

// One thread, one evaluation function. The all-interfaces and the Wi-Fi monitor differ only in the
// function passed in.
class NetlinkPathMonitor final : public PathMonitor {
 public:
  using Evaluate = std::function<MonitoredPath(const RouteSnapshot&)>;

  explicit NetlinkPathMonitor(Evaluate evaluate) : evaluate_(std::move(evaluate)) {}
  ~NetlinkPathMonitor() override { cancel(); }

  void start(std::shared_ptr<MainQueue> queue, UpdateHandler handler) override {
    std::lock_guard lock(startMutex_);
    // A second start() does nothing while the thread is held, and neither does a start() after
    // cancel(), so a cancelled monitor cannot be used again.
    if (thread_.joinable() || delivery_->cancelled) return;
    target_ = std::move(queue);
    delivery_->handler = std::move(handler);
    // The eventfd is written once and never read, so it stays readable: a stop requested before
    // the thread reaches poll() is still seen there.
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) {
      // Without a way to stop it, no thread is started.
      MonitoredPath failed;
      failed.unsatisfiedReason = MonitoredPath::UnsatisfiedReason::monitorFailed;
      return deliver(failed);
    }
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    // Set before waiting on the mutex, so that a delivery which gets the mutex afterwards finds
    // the flag and skips the handler.
    delivery_->cancelled = true;
    {
      // Waits for a handler that already runs on another thread; one that calls
      // cancel() itself holds the lock already.
      const bool fromHandler = target_ && target_->isCurrent();
      if (!fromHandler) std::lock_guard wait(delivery_->mutex);
    }
    std::lock_guard lock(startMutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    if (stop_) (void)!::write(stop_.get(), &one, sizeof one);
    // A thread cannot join itself; join() would throw here.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  // Shared between the monitor and its queued blocks, so a block that runs after the monitor is
  // gone still finds the mutex, the flag and the handler.
  struct Delivery {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    UpdateHandler handler;
  };

  void run() {
    pthread_setname_np(pthread_self(), "velmora.pathmon");
    UniqueFd events = openEventSocket();
    // A dump is due at dumpAt while dumpDue; a burst's first event sets burstEnd.
    bool dumpDue = true, inBurst = false;
    SteadyClock::time_point dumpAt = SteadyClock::now(), burstEnd = dumpAt;
    for (;;) {
      int timeout = -1;
      if (dumpDue) {
        // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the dump is
        // due, while 1 sleeps past it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(dumpAt - SteadyClock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {events.get(), POLLIN, 0}};
      const int ready = ::poll(fds, events ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents || delivery_->cancelled) return;
      const auto now = SteadyClock::now();
      if (events && fds[1].revents) {
        drain(events.get());
        // Only the first event of a burst sets the limit. With events at 0, 50, 100 ms and so on,
        // dumpAt moves to 100, 150, 200 and stops at 1000. An event during the wait after a
        // failure also brings the retry forward.
        if (!inBurst) burstEnd = now + burstLimit;
        inBurst = true;
        dumpDue = true;
        // Past the burst limit this is now, even while events keep coming.
        dumpAt = std::min(now + quietPeriod, burstEnd);
      }
      if (!dumpDue || now < dumpAt) continue;
      dumpDue = false;
      inBurst = false;
      // The socket has to be open before the dump is taken: a change made while the tables are
      // read then raises an event and leads to another dump.
      if (!events) events = openEventSocket();
      const auto snapshot = dumpRouteSnapshot();
      MonitoredPath path;
      // A good snapshot without the event socket still counts as a failure, since later changes
      // would go unnoticed.
      if (snapshot && events) {
        path = evaluate_(*snapshot);
      } else {
        path.unsatisfiedReason = MonitoredPath::UnsatisfiedReason::monitorFailed;
        dumpDue = true;
        dumpAt = now + retryAfterFailure;
      }
      // The first path is always delivered, as last_ is still empty. Repeated failures compare
      // equal and are reported once.
      if (!last_ || path != *last_) {
        last_ = path;
        deliver(path);
      }
    }
  }

  void deliver(const MonitoredPath& path) {
    target_->async([delivery = delivery_, path] {
      std::lock_guard lock(delivery->mutex);
      // Checked when the block runs, not when it is queued, and under the mutex that cancel()
      // waits for.
      if (!delivery->cancelled) delivery->handler(path);
    });
  }

  const Evaluate evaluate_;
  const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  std::shared_ptr<MainQueue> target_;
  std::mutex startMutex_;
  UniqueFd stop_;
  std::thread thread_;
  std::optional<MonitoredPath> last_;  // the monitor thread's
};

}  // namespace

std::shared_ptr<PathMonitor> PathMonitor::allInterfaces() {
  return std::make_shared<NetlinkPathMonitor>(evaluateAllInterfacesPath);
}

std::shared_ptr<PathMonitor> PathMonitor::wifi(WiFiEnvironment environment) {
  auto metered = environment.networkManagerMetered
                     ? std::move(environment.networkManagerMetered)
                     : [](const std::string& name) {
                         // Looked up again at each query. Without gdbus there is no verdict, and
                         // the address plan decides.
                         const auto gdbus = findExecutable({"/usr/bin/gdbus", "/bin/gdbus"});
                         return gdbus ? askNetworkManager(name, *gdbus) : std::nullopt;
                       };
  const std::filesystem::path root = environment.sysfsNetRoot;
  auto isWireless = [root](const std::string& name) {
    // The name becomes a single folder below the root, so names that would lead elsewhere count as
    // not wireless.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return false;
    // With an error code, a failed lookup reads as "does not exist" instead of throwing on the
    // monitor thread.
    std::error_code ec;
    return std::filesystem::exists(root / name / "wireless", ec) ||
           std::filesystem::exists(root / name / "phy80211", ec);
  };
  return std::make_shared<NetlinkPathMonitor>([isWireless, metered](const RouteSnapshot& snapshot) {
    return evaluateWiFiPath(snapshot, isWireless, metered);
  });
}

const char* toString(MonitoredPath::Status status) {
  switch (status) {
    case MonitoredPath::Status::satisfied:
      return "satisfied";
    case MonitoredPath::Status::unsatisfied:
      return "unsatisfied";
  }
  return "unsatisfied";
}

const char* toString(MonitoredPath::UnsatisfiedReason reason) {
  using R = MonitoredPath::UnsatisfiedReason;
  switch (reason) {
    case R::none:
      return "none";
    case R::noInterface:
      return "noInterface";
    case R::interfaceDown:
      return "interfaceDown";
    case R::noAddress:
      return "noAddress";
    case R::noDefaultRoute:
      return "noDefaultRoute";
    case R::monitorFailed:
      return "monitorFailed";
  }
  return "none";
}

}  // namespace velmora
