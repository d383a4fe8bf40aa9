#include "app/mux/MuxChannel.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora {

namespace {
void run(MuxCompletion& completion) {
  if (completion) std::exchange(completion, {})();
}

bool canSend(MuxStreamState s) {
  return s == MuxStreamState::open || s == MuxStreamState::halfClosedRemote;
}

// Clears the flag on every way out of the outer feed.
struct FeedingScope {
  explicit FeedingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FeedingScope() { flag_ = false; }
  bool& flag_;
};
}  // namespace

MuxChannel::MuxChannel(Token, MuxChannelType channelType, std::uint32_t localReceiveWindow)
    : channelType_(channelType), localReceiveWindow_(localReceiveWindow) {}

std::shared_ptr<MuxChannel> MuxChannel::create(MuxChannelType channelType,
                                               std::uint32_t localReceiveWindow) {
  if (channelType == MuxChannelType::tcp && localReceiveWindow == 0) {
    std::fprintf(stderr, "MuxChannel::create: a tcp channel needs a receive window above 0\n");
    std::abort();
  }
  return std::make_shared<MuxChannel>(Token{}, channelType, localReceiveWindow);
}

// ---- inbound ----

void MuxChannel::feed(ByteView bytes) {
  if (bytes.empty() || (feeding_ && nestedError_)) return;
  std::vector<MuxFrame> frames;
  auto error = cutter_.cut(bytes, frames);
  handleFrames(std::move(frames), error);
}

void MuxChannel::handleFrames(std::vector<MuxFrame> frames,
                              std::optional<MuxFrameDecodeError> error) {
  if (feeding_) {
    if (nestedError_) return;
    for (auto& frame : frames) nestedFrames_.push_back(std::move(frame));
    nestedError_ = error;
    return;
  }
  const auto self = shared_from_this();
  FeedingScope scope(feeding_);
  for (;;) {
    for (auto& frame : frames) handleFrame(frame);
    if (error) return failChannel(*error);
    if (nestedFrames_.empty() && !nestedError_) return;
    frames = std::exchange(nestedFrames_, {});
    error = std::exchange(nestedError_, std::nullopt);
  }
}

void MuxChannel::failChannel(const MuxFrameDecodeError& error) {
  cutter_.clear();
  nestedFrames_.clear();
  nestedError_.reset();
  closeAllStreams();
  if (auto cb = onChannelError_) cb(error);
  // Frames fed from those callbacks belong to a channel that has failed.
  nestedFrames_.clear();
  nestedError_.reset();
}

// Each handler reads what it needs from the frame before its first callback.
void MuxChannel::handleFrame(MuxFrame& frame) {
  switch (frame.type) {
    case MuxFrameType::syn:
      return handleSyn(frame.streamID, frame.payload);
    case MuxFrameType::synAck:
      return handleSynAck(frame.streamID, frame.payload);
    case MuxFrameType::data:
      return handleData(frame.streamID, std::move(frame.payload));
    case MuxFrameType::windowUpdate:
      return handleWindowUpdate(frame.streamID, frame.payload);
    case MuxFrameType::fin:
      return handleFin(frame.streamID);
    case MuxFrameType::rst:
      return handleRst(frame.streamID);
  }
}

void MuxChannel::handleSyn(std::uint32_t id, ByteView payload) {
  if (streams_.count(id) != 0) return sendControl(MuxFrameType::rst, id);
  auto decoded = MuxEndpoint::decode(payload);
  if (!decoded) return sendControl(MuxFrameType::rst, id);
  std::optional<MuxFlowControl> flow;
  if (channelType_ == MuxChannelType::tcp) {
    flow = MuxFlowControl{MuxFrame::readWindow(payload, decoded->consumed), 0};
  }
  auto stream = std::make_shared<MuxStream>(id, channelType_, std::move(decoded->endpoint),
                                            MuxStreamState::open, flow, localReceiveWindow_);
  streams_[id] = stream;
  if (auto cb = onAccept_) cb(stream);
}

void MuxChannel::handleSynAck(std::uint32_t id, ByteView payload) {
  auto stream = this->stream(id);
  if (!stream) return sendControl(MuxFrameType::rst, id);
  const auto status = payload.empty() ? std::nullopt : muxSynAckStatusFromRaw(payload[0]);
  if (!status) return rstAndRemove(stream);
  std::optional<std::uint32_t> window;
  if (channelType_ == MuxChannelType::tcp && *status == MuxSynAckStatus::ok) {
    window = MuxFrame::readWindow(payload, 1);
  }
  auto result = stream->receiveSynAck(*status, window);
  if (!result) return rstAndRemove(stream);
  stream->notifyStateChange();
  applyActions(stream, std::move(*result));
}

void MuxChannel::handleData(std::uint32_t id, Bytes payload) {
  auto stream = this->stream(id);
  if (!stream) return sendControl(MuxFrameType::rst, id);
  auto result = stream->receiveData(std::move(payload));
  if (!result) return rstAndRemove(stream);
  applyActions(stream, std::move(*result));
}

void MuxChannel::handleWindowUpdate(std::uint32_t id, ByteView payload) {
  auto stream = this->stream(id);
  if (!stream) return sendControl(MuxFrameType::rst, id);
  if (payload.size() != 4) return rstAndRemove(stream);
  auto result = stream->receiveWindowUpdate(readBE32(payload.data()));
  if (!result) return rstAndRemove(stream);
  drainPending(stream);
  stream->notifySendWindowAvailable();
}

void MuxChannel::handleFin(std::uint32_t id) {
  auto stream = this->stream(id);
  if (!stream) return sendControl(MuxFrameType::rst, id);
  switch (stream->state()) {
    case MuxStreamState::open:
      stream->setState(MuxStreamState::halfClosedRemote);
      stream->notifyStateChange();
      break;
    case MuxStreamState::halfClosedLocal:
      stream->setState(MuxStreamState::closed);
      stream->notifyStateChange();
      removeStream(stream);
      break;
    default:
      return rstAndRemove(stream);
  }
  if (isRegistered(stream) && stream->state() == MuxStreamState::halfClosedRemote) {
    stream->notifyPeerFin();
  }
}

void MuxChannel::handleRst(std::uint32_t id) {
  auto stream = this->stream(id);
  if (!stream) return;
  if (stream->state() != MuxStreamState::closed) {
    stream->setState(MuxStreamState::closed);
    stream->notifyStateChange();
  }
  removeStream(stream);
}

void MuxChannel::applyActions(const std::shared_ptr<MuxStream>& stream, MuxStreamActions actions) {
  for (auto& action : actions) {
    auto& v = action.value();
    if (auto* d = std::get_if<MuxStreamAction::DeliverData>(&v)) {
      stream->deliverData(std::move(d->bytes));
    } else if (auto* w = std::get_if<MuxStreamAction::SendWindowUpdate>(&v)) {
      // Credit for a stream that onData has just ended would only be answered with RST.
      if (!isRegistered(stream)) continue;
      Bytes increment;
      appendBE32(increment, w->increment);
      sendControl(MuxFrameType::windowUpdate, stream->streamID(), increment);
    } else {
      removeStream(stream);
    }
  }
}

// ---- outbound ----

std::shared_ptr<MuxStream> MuxChannel::openStream(const MuxEndpoint& destination) {
  const auto self = shared_from_this();
  const std::uint32_t id = nextLocalStreamID_;
  nextLocalStreamID_ += 2;  // unsigned wrap-around: 0xFFFFFFFF + 2 gives 1
  std::optional<MuxFlowControl> flow;
  if (channelType_ == MuxChannelType::tcp) flow = MuxFlowControl{MuxFrame::defaultWindow, 0};
  auto stream = std::make_shared<MuxStream>(id, channelType_, destination, MuxStreamState::opening,
                                            flow, localReceiveWindow_);
  // After 2^31 opens an ID comes round again. The stream still holding it is ended first,
  // so that its queued data can never go out under the new stream.
  if (auto old = this->stream(id)) removeStream(old);
  streams_[id] = stream;
  Bytes payload;
  payload.reserve(26);
  destination.encodeInto(payload);
  if (channelType_ == MuxChannelType::tcp) appendBE32(payload, localReceiveWindow_);
  sendControl(MuxFrameType::syn, id, payload);
  return stream;
}

void MuxChannel::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                      MuxCompletion completion) {
  const auto self = shared_from_this();
  const std::size_t n = bytes.size();
  // A stream this channel no longer holds would queue forever, so it is refused like one
  // that cannot send.
  if (n >= maxDataBytes || !stream || !canSend(stream->state()) || !isRegistered(stream)) {
    return run(completion);
  }
  const std::uint32_t id = stream->streamID();
  if (auto it = pendingData_.find(id); it != pendingData_.end()) {
    it->second->append({std::move(bytes), std::move(completion)});
    return;
  }
  const std::uint32_t room =
      channelType_ == MuxChannelType::tcp ? stream->flowControl_->sendWindow : maxDataBytes;
  if (room >= n) return sendDataFrame(stream, bytes, std::move(completion));
  // A tcp payload larger than the window fills the window and the rest waits: a phone
  // that returns credit only after a whole update step would otherwise wait for bytes
  // that in turn wait for its credit. The queue exists before the head goes out, so that
  // a send from inside sendBytes lines up behind the rest.
  auto queue = std::make_shared<PendingDataQueue>();
  queue->append({Bytes(bytes.begin() + room, bytes.end()), std::move(completion)});
  pendingData_.emplace(id, std::move(queue));
  if (room == 0) return;
  bytes.resize(room);
  sendDataFrame(stream, bytes, {});
}

void MuxChannel::sendDataFrame(const std::shared_ptr<MuxStream>& stream, ByteView payload,
                               MuxCompletion completion) {
  Bytes frame = MuxFrame::encode(MuxFrameType::data, stream->streamID(), payload);
  // Charged before the write: sendBytes may re-enter the channel, and a nested drain must
  // see the window this frame has already used.
  if (channelType_ == MuxChannelType::tcp) {
    stream->consumeSendWindow(static_cast<std::uint32_t>(payload.size()));
  }
  if (const auto sink = sendBytes_) {
    (*sink)(std::move(frame), std::move(completion));
  } else {
    run(completion);
  }
}

void MuxChannel::drainPending(const std::shared_ptr<MuxStream>& stream) {
  const std::uint32_t id = stream->streamID();
  for (;;) {
    auto it = pendingData_.find(id);
    if (it == pendingData_.end() || !isRegistered(stream)) break;
    const auto queue = it->second;
    MuxPendingData* next = queue->front();
    if (!next || !canSend(stream->state())) break;
    if (channelType_ == MuxChannelType::tcp &&
        stream->flowControl_->sendWindow < next->payload.size()) {
      // The head fills what the window allows; its completion waits for the last part.
      const std::uint32_t room = stream->flowControl_->sendWindow;
      if (room == 0) break;
      const auto cut = next->payload.begin() + room;
      const Bytes part(next->payload.begin(), cut);
      next->payload.erase(next->payload.begin(), cut);
      sendDataFrame(stream, part, {});
      continue;
    }
    auto item = queue->popFirst();
    if (queue->empty()) pendingData_.erase(it);
    sendDataFrame(stream, item->payload, std::move(item->onSent));
  }
  if (pendingData_.count(id) == 0 && pendingFin_.erase(id) != 0) sendFin(stream);
}

void MuxChannel::sendFin(const std::shared_ptr<MuxStream>& stream) {
  if (!stream) return;
  const auto self = shared_from_this();
  MuxStreamState next;
  switch (stream->state()) {
    case MuxStreamState::open:
      next = MuxStreamState::halfClosedLocal;
      break;
    case MuxStreamState::halfClosedRemote:
      next = MuxStreamState::closed;
      break;
    default:
      return;
  }
  stream->setState(next);
  sendControl(MuxFrameType::fin, stream->streamID());
  if (next == MuxStreamState::closed) removeStream(stream);
}

void MuxChannel::sendFinWhenDrained(const std::shared_ptr<MuxStream>& stream) {
  if (!stream) return;
  if (isRegistered(stream) && pendingData_.count(stream->streamID()) != 0) {
    pendingFin_.insert(stream->streamID());
    return;
  }
  sendFin(stream);
}

void MuxChannel::reset(const std::shared_ptr<MuxStream>& stream) {
  if (!stream || stream->state() == MuxStreamState::closed) return;
  const auto self = shared_from_this();
  stream->setState(MuxStreamState::closed);
  sendControl(MuxFrameType::rst, stream->streamID());
  removeStream(stream);
}

void MuxChannel::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  if (!stream || !isRegistered(stream)) return;
  const auto self = shared_from_this();
  applyActions(stream, stream->consumed(bytes));
}

void MuxChannel::rstAndRemove(const std::shared_ptr<MuxStream>& stream) {
  sendControl(MuxFrameType::rst, stream->streamID());
  removeStream(stream);
}

void MuxChannel::removeStream(const std::shared_ptr<MuxStream>& stream) {
  if (!stream) return;
  const auto self = shared_from_this();
  const std::uint32_t id = stream->streamID();
  std::shared_ptr<PendingDataQueue> queue;
  // Only the stream that holds the ID: an older one whose ID came round again is not
  // allowed to take the newer one's tables with it.
  if (isRegistered(stream)) {
    streams_.erase(id);
    pendingFin_.erase(id);
    if (auto it = pendingData_.find(id); it != pendingData_.end()) {
      queue = std::move(it->second);
      pendingData_.erase(it);
    }
  }
  stream->notifyClose();
  if (queue) {
    while (auto item = queue->popFirst()) run(item->onSent);
  }
}

void MuxChannel::closeAllStreams() {
  const auto self = shared_from_this();
  std::vector<std::uint32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  for (const std::uint32_t id : ids) {
    if (auto stream = this->stream(id)) removeStream(stream);
  }
}

void MuxChannel::sendControl(MuxFrameType type, std::uint32_t streamID, ByteView payload) {
  if (const auto sink = sendBytes_) (*sink)(MuxFrame::encode(type, streamID, payload), {});
}

// ---- tables ----

std::shared_ptr<MuxStream> MuxChannel::stream(std::uint32_t streamID) const {
  auto it = streams_.find(streamID);
  return it == streams_.end() ? nullptr : it->second;
}

bool MuxChannel::isRegistered(const std::shared_ptr<MuxStream>& stream) const {
  auto it = streams_.find(stream->streamID());
  return it != streams_.end() && it->second == stream;
}

const MuxChannel::PendingDataQueue* MuxChannel::pendingData(std::uint32_t streamID) const {
  auto it = pendingData_.find(streamID);
  return it == pendingData_.end() ? nullptr : it->second.get();
}

void MuxChannel::insertPendingFin(std::uint32_t streamID) {
  if (pendingData_.count(streamID) != 0) pendingFin_.insert(streamID);
}

}  // namespace velmora
