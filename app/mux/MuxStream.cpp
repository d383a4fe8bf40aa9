/*
 * Holds the state, windows and callbacks of one mux stream. The frame handlers check the current
 * state first, then adjust the windows and return either a list of actions or an error; they
 * neither send nor call back themselves. Received bytes lower the receive window, and
 * accumulateCredit raises it again, reached at once from receiveData or later through consumed().
 * The deliver and notify methods run the user's callbacks, each copied out under the mutex and
 * called after it is released.
 */
#include "app/mux/MuxStream.h"

#include <algorithm>
#include <limits>

#include "app/mux/MuxFrame.h"

namespace velmora {

namespace {
constexpr std::uint16_t noFailure = 0xFF;

// Failure raw value 2 with state raw value 3 packs to 0x0203; without a failure the same state
// packs to 0xFF03. A state value must fit in the low byte, or it would spill into the failure.
std::uint16_t pack(MuxStreamState state, std::optional<MuxSynAckStatus> failure) {
  const std::uint16_t high = failure ? static_cast<std::uint16_t>(*failure) : noFailure;
  return static_cast<std::uint16_t>((high << 8) | static_cast<std::uint16_t>(state));
}
}  // namespace

// A udp stream drops the flow control and gets a receive window of 0 whatever the caller passes,
// so the handlers must branch on udp before they touch either.
MuxStream::MuxStream(std::uint32_t streamID, MuxChannelType channelType, MuxEndpoint destination,
                     MuxStreamState initialState, std::optional<MuxFlowControl> flowControl,
                     std::uint32_t receiveWindow)
    : streamID_(streamID),
      channelType_(channelType),
      destination_(std::move(destination)),
      status_(pack(initialState, std::nullopt)),
      flowControl_(channelType == MuxChannelType::tcp ? flowControl : std::nullopt),
      receiveWindow_(channelType == MuxChannelType::tcp ? receiveWindow : 0) {}

MuxStreamStatus MuxStream::status() const {
  // One load, so both halves come from the same write. Acquire pairs with the release stores in
  // the setters: whoever sees `open` here also sees the send window stored before it.
  const std::uint16_t word = status_.load(std::memory_order_acquire);
  MuxStreamStatus out;
  out.state = static_cast<MuxStreamState>(word & 0xFF);
  const std::uint16_t high = word >> 8;
  if (high != noFailure) out.openFailure = static_cast<MuxSynAckStatus>(high);
  return out;
}

void MuxStream::setState(MuxStreamState state) {
  // Only the channel's queue writes, so keeping the failure byte needs no compare-exchange.
  const std::uint16_t word = status_.load(std::memory_order_relaxed);
  status_.store(static_cast<std::uint16_t>((word & 0xFF00) | static_cast<std::uint16_t>(state)),
                std::memory_order_release);
}

void MuxStream::setClosedWithFailure(MuxSynAckStatus failure) {
  status_.store(pack(MuxStreamState::closed, failure), std::memory_order_release);
}

// A call already under way keeps its own reference to the old function, so a replaced or cleared
// callback can still be running after this returns.
void MuxStream::setOnData(DataCallback fn) {
  auto p = fn ? std::make_shared<const DataCallback>(std::move(fn)) : nullptr;
  std::lock_guard lock(callbacksMutex_);
  onData_ = std::move(p);
}

namespace {
void store(std::mutex& m, std::shared_ptr<const MuxStream::EventCallback>& slot,
           MuxStream::EventCallback fn) {
  auto p = fn ? std::make_shared<const MuxStream::EventCallback>(std::move(fn)) : nullptr;
  std::lock_guard lock(m);
  slot = std::move(p);
}
// Returns a copy so that the caller invokes the function without the lock; a callback may then
// call a setter of the same stream without deadlock.
std::shared_ptr<const MuxStream::EventCallback> load(
    std::mutex& m, const std::shared_ptr<const MuxStream::EventCallback>& slot) {
  std::lock_guard lock(m);
  return slot;
}
}  // namespace

void MuxStream::setOnClose(EventCallback fn) {
  store(callbacksMutex_, onClose_, std::move(fn));
}
void MuxStream::setOnPeerFin(EventCallback fn) {
  store(callbacksMutex_, onPeerFin_, std::move(fn));
}
void MuxStream::setOnSendWindowAvailable(EventCallback fn) {
  store(callbacksMutex_, onSendWindowAvailable_, std::move(fn));
}

void MuxStream::setOnStateChange(EventCallback fn) {
  store(callbacksMutex_, onStateChange_, std::move(fn));
}

void MuxStream::deliverData(Bytes bytes) const {
  std::shared_ptr<const DataCallback> fn;
  {
    std::lock_guard lock(callbacksMutex_);
    fn = onData_;
  }
  // With no callback set the bytes are dropped.
  if (fn) (*fn)(std::move(bytes));
}

void MuxStream::notifyClose() const {
  if (auto fn = load(callbacksMutex_, onClose_)) (*fn)();
}
void MuxStream::notifyPeerFin() const {
  if (auto fn = load(callbacksMutex_, onPeerFin_)) (*fn)();
}
void MuxStream::notifySendWindowAvailable() const {
  if (auto fn = load(callbacksMutex_, onSendWindowAvailable_)) (*fn)();
}
void MuxStream::notifyStateChange() const {
  if (auto fn = load(callbacksMutex_, onStateChange_)) (*fn)();
}

MuxStream::HandlerResult MuxStream::receiveData(Bytes payload) {
  const MuxStreamState s = state();
  // halfClosedLocal still accepts data, since only this side has finished sending. In any other
  // state the frame is an error and the stream's state stays as it was.
  if (s != MuxStreamState::open && s != MuxStreamState::halfClosedLocal) {
    return fail(MuxStreamError::unexpectedFrame(MuxFrameType::data, s));
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  if (channelType_ == MuxChannelType::udp) {
    MuxStreamActions actions;
    actions.push_back(MuxStreamAction::deliverData(std::move(payload)));
    return actions;
  }
  // A payload that exactly fills the window is accepted and leaves 0. One byte more closes the
  // stream before the error is returned, and none of that payload is delivered.
  if (n > receiveWindow_) {
    setState(MuxStreamState::closed);
    return fail(MuxStreamError::receiveWindowOverrun(n, receiveWindow_));
  }
  receiveWindow_ -= n;
  MuxStreamActions actions;
  actions.reserve(2);
  actions.push_back(MuxStreamAction::deliverData(std::move(payload)));
  if (creditOnConsume()) {
    // Credit waits for the user: consumed() hands it back.
    unconsumedBytes_ += n;
    return actions;
  }
  accumulateCredit(n, actions);
  return actions;
}

void MuxStream::accumulateCredit(std::uint32_t n, MuxStreamActions& actions) {
  // The sum cannot wrap: receiveAccum stays below the threshold between updates, and n is
  // bounded by the receive window.
  const std::uint32_t sum = flowControl_->receiveAccum + n;
  // With 60000 bytes due, 10000 more make 70000: the window grows by all 70000 and one update
  // carries the same amount, so both ends keep the same count. With 30000 due, 30000 more only
  // wait as 60000.
  if (sum >= windowUpdateThreshold) {
    receiveWindow_ += sum;
    actions.push_back(MuxStreamAction::sendWindowUpdate(sum));
    flowControl_->receiveAccum = 0;
  } else {
    flowControl_->receiveAccum = sum;
  }
}

MuxStreamActions MuxStream::consumed(std::uint32_t n) {
  MuxStreamActions actions;
  if (channelType_ != MuxChannelType::tcp || !flowControl_) return actions;
  const MuxStreamState s = state();
  // Only a phone that may still send needs credit.
  if (s != MuxStreamState::open && s != MuxStreamState::halfClosedLocal) return actions;
  // Reporting 5000 with 3000 outstanding counts as 3000, which keeps the subtraction from wrapping
  // and the credit within what was received. Without credit-on-consume nothing is outstanding, so
  // a report adds nothing.
  n = std::min(n, unconsumedBytes_);
  unconsumedBytes_ -= n;
  accumulateCredit(n, actions);
  return actions;
}

MuxStream::HandlerResult MuxStream::receiveWindowUpdate(std::uint32_t increment) {
  if (channelType_ == MuxChannelType::udp) return fail(MuxStreamError::windowUpdateOnUdpStream());
  const MuxStreamState s = state();
  if (s == MuxStreamState::opening || s == MuxStreamState::closed) {
    return fail(MuxStreamError::unexpectedFrame(MuxFrameType::windowUpdate, s));
  }
  // Added in 64 bits and capped: 4294967000 plus 1000 stays at 4294967295 instead of wrapping to a
  // tiny window.
  const std::uint64_t sum = std::uint64_t{flowControl_->sendWindow} + increment;
  flowControl_->sendWindow = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  return MuxStreamActions{};
}

MuxStream::HandlerResult MuxStream::receiveSynAck(MuxSynAckStatus status,
                                                  std::optional<std::uint32_t> window) {
  const MuxStreamState s = state();
  // Only the first answer counts; a second SYN_ACK finds the stream past `opening` and is an error
  // that changes nothing.
  if (s != MuxStreamState::opening) return fail(MuxStreamError::unexpectedSynAck(s));
  if (status != MuxSynAckStatus::ok) {
    setClosedWithFailure(status);
    MuxStreamActions actions;
    actions.push_back(MuxStreamAction::closed());
    return actions;
  }
  if (channelType_ == MuxChannelType::tcp) {
    // Replaces any flow control given at construction; an answer without a window gets the default
    // one.
    flowControl_ = MuxFlowControl{window.value_or(MuxFrame::defaultWindow), 0};
    // Published by the state's release below.
    openSendWindow_.store(flowControl_->sendWindow, std::memory_order_relaxed);
  }
  setState(MuxStreamState::open);
  return MuxStreamActions{};
}

}  // namespace velmora
