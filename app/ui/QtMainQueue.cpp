#include "app/ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace velmora {
namespace {

int toMilliseconds(std::chrono::nanoseconds delay) {
  // Round up, so a timer never fires before its deadline.
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 0x7fffffff));
}

// A QTimer that lives on the GUI thread; whoever drops the last reference
// deletes it there.
struct TimerSlot {
  QPointer<QTimer> timer;
  std::atomic<bool> cancelled{false};
  ~TimerSlot() {
    if (timer) timer->deleteLater();
  }
};

class QtMainQueue final : public MainQueue {
 public:
  // The anchor belongs to the application object, so timers and handles that
  // outlive this queue still find it; once the application object is gone (exit
  // handlers releasing process-wide objects), work and cancels are dropped.
  QtMainQueue() : anchor_(new QObject(QCoreApplication::instance())) {}

  void async(std::function<void()> fn) override {
    if (anchor_) QMetaObject::invokeMethod(anchor_, std::move(fn), Qt::QueuedConnection);
  }

  TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto holder = std::make_shared<QPointer<QTimer>>();
    onMain([anchor = anchor_, holder, cancelled, delay, fn = std::move(fn)]() mutable {
      if (cancelled->load()) return;
      if (!anchor) return;
      auto* timer = new QTimer(anchor);  // owned by the anchor until it fires
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, timer, [timer, cancelled, fn = std::move(fn)] {
        timer->deleteLater();
        if (!cancelled->load()) fn();
      });
      *holder = timer;
      timer->start(toMilliseconds(delay));
    });
    return TimerHandle(cancelled, [anchor = anchor_, holder] {
      if (!anchor) return;
      QMetaObject::invokeMethod(
          anchor,
          [holder] {
            if (*holder) (*holder)->deleteLater();
          },
          Qt::AutoConnection);
    });
  }

  TimerHandle every(std::chrono::nanoseconds interval, std::function<void()> fn) override {
    auto slot = std::make_shared<TimerSlot>();
    const int ms = std::max(1, toMilliseconds(interval));
    onMain([anchor = anchor_, weak = std::weak_ptr<TimerSlot>(slot), ms,
            fn = std::move(fn)]() mutable {
      const auto slot = weak.lock();
      if (!slot || slot->cancelled.load() || !anchor) return;
      auto* timer = new QTimer(anchor);
      // A precise repeating timer keeps its own schedule, so handlers that run long
      // do not push the series back.
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, timer, [weak, fn = std::move(fn)] {
        const auto slot = weak.lock();
        if (slot && !slot->cancelled.load()) fn();
      });
      slot->timer = timer;
      timer->start(ms);
    });
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The handle owns the series: cancelling it, or dropping every copy, ends it.
    return TimerHandle(flag, [slot] {
      slot->cancelled.store(true);
      if (slot->timer) QMetaObject::invokeMethod(slot->timer, &QTimer::stop, Qt::AutoConnection);
    });
  }

  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }

  bool isCurrent() const override {
    return anchor_ && QThread::currentThread() == anchor_->thread();
  }

 private:
  void onMain(std::function<void()> fn) {
    if (isCurrent()) {
      fn();
    } else {
      async(std::move(fn));
    }
  }

  const QPointer<QObject> anchor_;
};

}  // namespace

std::shared_ptr<MainQueue> makeQtMainQueue() {
  return std::make_shared<QtMainQueue>();
}

}  // namespace velmora
