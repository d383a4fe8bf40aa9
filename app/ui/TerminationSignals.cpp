/*
 * Turns termination signals into calls made from the event loop. The handler only writes the
 * signal number as one byte to a pipe; a socket notifier on the other end reads it and runs the
 * callback as ordinary code, outside the handler. The write end sits in a process-wide variable,
 * so it serves one object at a time. If the pipe cannot be made, no handler is installed.
 */
#include "app/ui/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QSocketNotifier>

#include "platform/UniqueFd.h"

namespace velmora {
namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t gWriteEnd = -1;

void onSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  if (gWriteEnd >= 0) (void)!::write(gWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

struct TerminationSignals::Impl {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  std::unique_ptr<QSocketNotifier> notifier;
  struct sigaction previous[std::size(handledSignals)] = {};
};

TerminationSignals::TerminationSignals(std::function<void(int)> callback)
    : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("VelmoraConnect: signal pipe");
    return;
  }
  impl_->readEnd = UniqueFd(fds[0]);
  impl_->writeEnd = UniqueFd(fds[1]);
  // Set before the handlers go in, so the first signal already finds the pipe.
  gWriteEnd = impl_->writeEnd.get();
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->readEnd.get(), QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->notifier.get(),
                   [fd = impl_->readEnd.get(), callback = std::move(callback)] {
                     // The read end does not block, so the loop ends once the pipe is empty.
                     unsigned char byte = 0;
                     while (::read(fd, &byte, 1) == 1) callback(byte);
                   });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(handledSignals); ++i) {
    ::sigaction(handledSignals[i], &action, &impl_->previous[i]);
  }
}

TerminationSignals::~TerminationSignals() {
  if (!impl_->writeEnd) return;
  // The earlier handlers come back first; only then is the descriptor withdrawn and the pipe
  // closed.
  for (std::size_t i = 0; i < std::size(handledSignals); ++i) {
    ::sigaction(handledSignals[i], &impl_->previous[i], nullptr);
  }
  gWriteEnd = -1;
}

}  // namespace velmora
