/*
 * Runs a MuxChannel over one current connection at a time. The connection is dialled by connect(),
 * after a lookup if there is one, or handed in by adopt(), or is a dial-in that has proved its
 * pairing token. These paths meet in attach(), which gives the connection a fresh channel and
 * starts the receive loop; retire() undoes that. start(), cancel(), adopt() and acceptDialIn()
 * only hop to queue_, where the state is changed. Callbacks hold the client weakly, and those of a
 * connection compare it with connection_, so late events of a replaced one do nothing.
 */
#include "app/transport/MuxClient.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {
// Upper bound of one stream receive. The lower bound passed with it is 1, so bytes are fed on as
// soon as some arrive.
constexpr size_t receiveBytes = 65536;
}  // namespace

std::shared_ptr<MuxClient> MuxClient::create(MuxChannelType channelType, NetworkEndpoint endpoint,
                                             NetworkParameters parameters, Log log,
                                             std::shared_ptr<Clock> clock) {
  return std::shared_ptr<MuxClient>(new MuxClient(
      channelType, std::move(endpoint), std::move(parameters), std::move(log), std::move(clock)));
}

// The endpoint stays empty because connect() runs the lookup afresh each time; the description
// takes its place in log lines.
std::shared_ptr<MuxClient> MuxClient::createLookingUp(MuxChannelType channelType,
                                                      std::string description,
                                                      EndpointLookup lookup,
                                                      NetworkParameters parameters, Log log,
                                                      std::shared_ptr<Clock> clock) {
  return std::shared_ptr<MuxClient>(
      new MuxClient(channelType, NetworkEndpoint{}, std::move(parameters), std::move(log),
                    std::move(clock), std::move(description), std::move(lookup)));
}

// Such a client gets its connection through acceptDialIn() or adopt(). With no lookup set, start()
// would dial the endpoint given here.
std::shared_ptr<MuxClient> MuxClient::createDialIn(MuxChannelType channelType, Log log,
                                                   std::shared_ptr<Clock> clock) {
  return create(channelType, NetworkEndpoint{"0.0.0.0", 0}, NetworkParameters::tcp(),
                std::move(log), std::move(clock));
}

// The description falls back to the member endpoint_, because the parameter has been moved from by
// then. endpoint_ must therefore be declared before description_, and log_ before bursts_, which
// is built from it.
MuxClient::MuxClient(MuxChannelType channelType, NetworkEndpoint endpoint,
                     NetworkParameters parameters, Log log, std::shared_ptr<Clock> clock,
                     std::string description, EndpointLookup lookup)
    : ChannelConduit(SerialQueue::create("velmora.mux.client", SerialQueue::Kind::dedicated,
                                         std::move(clock))),
      channelType_(channelType),
      endpoint_(std::move(endpoint)),
      parameters_(std::move(parameters)),
      log_(std::move(log)),
      description_(description.empty() ? endpoint_.toString() : std::move(description)),
      lookup_(std::move(lookup)),
      reporter_("velmora.mux.client"),
      bursts_(queue_, log_) {}

// Blocks queued by start(), cancel(), adopt() or acceptDialIn() hold the client strongly, so none
// is pending here. Connection callbacks and timers hold it weakly, so live connections and waiting
// dial-ins can remain and are cancelled.
MuxClient::~MuxClient() {
  if (connection_) connection_->cancel();
  for (auto& [id, d] : dialIns_) {
    d.deadline.cancel();
    d.connection->cancel();
  }
}

void MuxClient::setState(State state) {
  // Stored before it is reported, so code that reacts to the report already reads the new state.
  state_ = state;
  reporter_.report(state);
}

void MuxClient::start() {
  queue_->async([self = shared_from_this()] { self->connect(); });
}

void MuxClient::cancel() {
  queue_->async([self = shared_from_this()] { self->cancelNow(); });
}

void MuxClient::adopt(std::shared_ptr<Connection> connection) {
  queue_->async([self = shared_from_this(), connection] {
    // Retiring first makes the old connection stale before the new state is reported.
    self->retire();
    self->setState(State::connecting());
    self->attach(connection, false);
  });
}

void MuxClient::acceptDialIn(std::shared_ptr<Connection> connection, HotspotPairing::Token token) {
  queue_->async([self = shared_from_this(), connection, token = std::move(token)] {
    self->beginDialIn(connection, token);
  });
}

void MuxClient::connect() {
  // Repeated starts are harmless while an attempt or a connection is live. After a failure or
  // cancel, connection_ is null and lookingUp_ false, so start() tries again.
  if (connection_ || lookingUp_ || state_.kind == State::Kind::connecting ||
      state_.kind == State::Kind::ready) {
    return;
  }
  setState(State::connecting());
  if (!lookup_) {
    attach(Connection::create(endpoint_, parameters_), false);
    return;
  }
  lookingUp_ = true;
  // Tells this lookup from later ones. If it gets 1, cancelNow() moves the counter to 2 and a new
  // start() to 3; a late answer carrying 1 is then dropped, although lookingUp_ is true again.
  const uint64_t generation = ++lookupGeneration_;
  lookup_([weak = weak_from_this(), generation](Result<NetworkEndpoint, std::error_code> found) {
    auto self = weak.lock();
    if (!self) return;
    // The lookup may answer on another thread, or before lookup_() returns. The hop puts
    // lookedUp() on the queue, after connect() has finished.
    self->queue_->async([self, generation, found = std::move(found)]() mutable {
      self->lookedUp(generation, std::move(found));
    });
  });
}

void MuxClient::lookedUp(uint64_t generation, Result<NetworkEndpoint, std::error_code> found) {
  if (generation != lookupGeneration_ || !lookingUp_) return;  // cancelled meanwhile
  lookingUp_ = false;
  if (!found) {
    log_("channel transport failed: cannot find " + description_ + ": " + found.error().message());
    setState(State::failed(found.error()));
    return;
  }
  attach(Connection::create(found.value(), parameters_), false);
}

// Overwrites connection_ and channel_ without cancelling what they held, so a current connection
// must be retired first. Handlers are installed before the connection starts, so that its first
// states are not missed.
void MuxClient::attach(const std::shared_ptr<Connection>& connection, bool alreadyStarted) {
  connection_ = connection;
  channel_ = MuxChannel::create(channelType_, MuxChannel::defaultLocalReceiveWindow);
  std::weak_ptr<MuxClient> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  // Frames go to the connection this channel was made for, never to whichever is current. When it
  // is gone the completion still runs, so a sender waiting on it is not left hanging.
  channel_->setSendBytes([weak, weakConnection](Bytes frame, MuxCompletion written) {
    auto connection = weakConnection.lock();
    auto self = weak.lock();
    if (!connection || !self) {
      if (written) written();
      return;
    }
    self->sendFrame(connection, std::move(frame), std::move(written));
  });
  channel_->setOnChannelError([weak, weakConnection](const MuxFrameDecodeError& error) {
    auto self = weak.lock();
    if (!self) return;
    self->log_("channel error: " + error.description());
    self->fail(error, weakConnection.lock());
  });
  channel_->setOnAccept([weak](const std::shared_ptr<MuxStream>& stream) {
    if (auto self = weak.lock()) self->rejectInboundStream(stream);
  });
  connection->setStateHandler([weak, weakConnection](const NetworkState& state) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection) self->handleConnectionState(connection, state);
  });
  connection->setPathHandler([weak, weakConnection](const NetworkPath& path) {
    auto self = weak.lock();
    if (self && weakConnection.lock()) self->logPath(path);
  });
  if (alreadyStarted) {
    // Its path and state were reported to the handlers it had before.
    if (const auto path = connection->currentPath()) logPath(*path);
    // Replays the state by hand: a connection that is already ready moves the client to ready
    // here. One that has failed is retired at once, and the receive queued below then ends at its
    // identity check.
    handleConnectionState(connection, connection->state());
  } else {
    connection->start(queue_);
  }
  receiveLoop(connection);
}

void MuxClient::sendFrame(const std::shared_ptr<Connection>& connection, Bytes frame,
                          MuxCompletion written) {
  // A frame is not split across datagrams, so an oversized one is lost. Its completion still runs,
  // and the channel carries on.
  if (datagrams() && frame.size() > maxDatagramBytes) {
    log_("dropped a frame of " + std::to_string(frame.size()) +
         " bytes, too large for one datagram");
    if (written) written();
    return;
  }
  // A send error is only logged; teardown is left to the state handler and the receive loop.
  connection->send(std::move(frame), [weak = weak_from_this(), written](std::error_code error) {
    if (error) {
      if (auto self = weak.lock()) self->log_("send fail: " + error.message());
    }
    if (written) written();
  });
}

namespace {
// Why `bytes` is not one or more whole frames back to back that decode; nothing when it is.
std::optional<std::string> undecodable(ByteView bytes) {
  // The loop below would run zero times on an empty datagram and let it pass.
  if (bytes.empty()) return "empty";
  // Frames that consume 20 and 30 bytes of a 50-byte datagram move the offset from 0 to 20 to 50,
  // which ends the loop. With 60 bytes, the last 10 must decode as well.
  for (size_t at = 0; at < bytes.size();) {
    const auto frame = MuxFrame::decodeView(bytes.subspan(at));
    if (!frame) return frame.error().description();
    // No error but no frame either means more bytes are needed. On a stream they could follow; a
    // datagram has to be complete.
    if (!*frame) return "truncated";
    at += (*frame)->consumed;
  }
  return std::nullopt;
}
}  // namespace

void MuxClient::receiveDatagram(const std::shared_ptr<Connection>& connection, Bytes datagram) {
  // Checked whole before feeding: half a frame would be joined to the next datagram, and a decode
  // error inside the channel would fail the whole transport.
  if (auto why = undecodable(datagram)) {
    dropDatagram(datagram.size(), std::move(*why));
  } else if (channel_) {
    channel_->feed(datagram);
  }
  // Feeding runs channel callbacks, which may have retired this connection, so the next receive is
  // asked for only if it is still current.
  if (connection_ == connection && channel_) receiveLoop(connection);
}

// Limits the log to about one line per dropReportInterval. If a drop is reported at time 0 and
// others follow at 0.2 and 0.5 of the interval, the first of them sets a timer for the remaining
// 0.8, which then reports 2 datagrams with the details of the last.
void MuxClient::dropDatagram(size_t bytes, std::string why) {
  ++droppedDatagrams_;
  lastDrop_ = std::to_string(bytes) + " bytes, " + why;
  const auto now = queue_->now();
  if (!lastDropReport_ || now - *lastDropReport_ >= dropReportInterval) {
    reportDroppedDatagrams();
    return;
  }
  // One timer covers every drop counted until it fires.
  if (dropReportPending_) return;
  dropReportPending_ = true;
  queue_->after(*lastDropReport_ + dropReportInterval - now, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->dropReportPending_ = false;
      self->reportDroppedDatagrams();
    }
  });
}

void MuxClient::reportDroppedDatagrams() {
  // A drop that came after the interval but before the timer ran has already reported the count,
  // leaving the timer nothing to say.
  if (droppedDatagrams_ == 0) return;
  const uint64_t n = std::exchange(droppedDatagrams_, 0);
  log_("dropped " + std::to_string(n) + (n == 1 ? " datagram" : " datagrams") +
       " that did not decode (last: " + lastDrop_ + ")");
  lastDropReport_ = queue_->now();
}

void MuxClient::logPath(const NetworkPath& path) {
  log_("channel transport path: " + path.toString());
}

// With connection_ cleared, the cancelled state the old connection reports later is ignored and
// cannot overwrite the client's next state. It is also cleared before the streams close, so their
// callbacks find no current connection.
void MuxClient::retire() {
  if (connection_) {
    connection_->cancel();
    connection_.reset();
  }
  dropChannel();
}

// Asks for one receive; its callback asks for the next, so input is handled in order, one piece at
// a time.
void MuxClient::receiveLoop(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<MuxClient> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  if (datagrams()) {
    connection->receiveMessage([weak, weakConnection](Bytes content, bool, std::error_code error) {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection || connection != self->connection_) return;
      if (!error) return self->receiveDatagram(connection, std::move(content));
      // An ICMP error belongs to the datagram that caused it, not to the channel.
      if (error == std::errc::connection_refused || error == std::errc::host_unreachable ||
          error == std::errc::network_unreachable) {
        self->log_("recv error: " + error.message());
        return self->receiveLoop(connection);
      }
      self->log_("recv ended: " + error.message());
      // connection_ is still set, so the resulting cancelled state passes the check in
      // handleConnectionState(), which drops the channel and reports cancelled.
      connection->cancel();
    });
    return;
  }
  connection->receive(
      1, receiveBytes,
      [weak, weakConnection](Bytes content, bool isComplete, std::error_code error) {
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        // A retired connection's receives end quietly.
        if (!self || !connection || connection != self->connection_) return;
        // Fed before the end or error is looked at, since the last bytes can arrive together with
        // either.
        if (!content.empty() && self->channel_) self->channel_->feed(content);
        if (self->connection_ != connection) return;  // the feed tore it down
        if (!isComplete && !error) {
          if (self->channel_) self->receiveLoop(connection);
          return;
        }
        if (error) self->log_("recv ended: " + error.message());
        connection->cancel();
      });
}

void MuxClient::handleConnectionState(const std::shared_ptr<Connection>& connection,
                                      const NetworkState& state) {
  if (connection != connection_) return;
  const std::string& where = description_;
  switch (state.kind) {
    case NetworkState::Kind::setup:
      log_("channel transport setup to " + where);
      break;
    case NetworkState::Kind::preparing:
      log_("channel transport preparing to " + where);
      break;
    // Only logged: the client stays connecting, as the connection may yet become ready.
    case NetworkState::Kind::waiting:
      log_("channel transport waiting: " + state.error.message());
      break;
    case NetworkState::Kind::ready:
      log_("channel transport ready to " + where);
      setState(State::ready());
      break;
    case NetworkState::Kind::failed:
      log_("channel transport failed: " + state.error.message());
      fail(state.error, connection);
      break;
    case NetworkState::Kind::cancelled:
      // Cleared first so that retire() does not cancel a connection that is already cancelled and
      // only drops the channel.
      connection_.reset();
      retire();
      setState(State::cancelled());
      break;
  }
}

// A null connection, one already destroyed, counts as stale. The channel is gone before the
// failure is reported, so a reaction to the report finds none.
void MuxClient::fail(TransportError error, const std::shared_ptr<Connection>& connection) {
  if (!connection || connection != connection_) return;
  retire();
  setState(State::failed(std::move(error)));
}

void MuxClient::cancelNow() {
  lookingUp_ = false;
  // Invalidates the answer of a lookup still running.
  ++lookupGeneration_;
  retire();
  bursts_.flush();
  setState(State::cancelled());
}

std::string MuxClient::remoteText(const Connection& connection) {
  const auto remote = connection.remoteEndpoint();
  return remote ? remote->toString() : connection.endpoint().toString();
}

// Holds the connection apart from the current one until its token is checked. The limits are
// tested before insertion, so at most maxWaitingDialIns entries wait in total and
// maxWaitingDialInsPerAddress from one host.
void MuxClient::beginDialIn(const std::shared_ptr<Connection>& connection,
                            HotspotPairing::Token token) {
  if (dialIns_.size() >= maxWaitingDialIns) {
    bursts_.note(
        "hotspot: dropped a dial-in, too many waiting to pair",
        "hotspot: dropped a dial-in, too many waiting to pair (" + remoteText(*connection) + ")");
    connection->cancel();
    return;
  }
  const auto remote = connection->remoteEndpoint();
  // Dial-ins whose remote address is unknown share the empty host, and so one per-address
  // allowance.
  const std::string remoteHost = remote ? remote->host : std::string();
  const auto fromThere = std::count_if(dialIns_.begin(), dialIns_.end(), [&](const auto& entry) {
    return entry.second.remoteHost == remoteHost;
  });
  if (static_cast<size_t>(fromThere) >= maxWaitingDialInsPerAddress) {
    bursts_.note("hotspot: dropped a dial-in, too many from its address waiting to pair",
                 "hotspot: dropped a dial-in, too many from its address waiting to pair (" +
                     remoteText(*connection) + ")");
    connection->cancel();
    return;
  }
  // The deadline and the token check both find the dial-in by this number. Whichever runs first
  // erases the entry, and the other finds nothing and returns.
  const uint64_t id = ++nextDialIn_;
  std::weak_ptr<MuxClient> weak = weak_from_this();
  // Only logs; the entry is removed by the token receive or the deadline. After pairing, attach()
  // replaces this handler.
  connection->setStateHandler([weak](const NetworkState& state) {
    auto self = weak.lock();
    if (self && state.kind == NetworkState::Kind::failed) {
      self->bursts_.note("hotspot dial-in failed before pairing",
                         "hotspot dial-in failed before pairing: " + state.error.message());
    }
  });
  DialIn& entry = dialIns_[id];
  entry.connection = connection;
  entry.remoteHost = remoteHost;
  // An unpaired dial-in gets a bounded time to present the token.
  entry.deadline = queue_->after(dialInDeadline, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->dialIns_.find(id);
    if (it == self->dialIns_.end()) return;
    // Keeps the connection alive once the entry is erased.
    auto c = it->second.connection;
    self->dialIns_.erase(it);
    self->logUnpairedDialIn(*c);
    c->cancel();
  });
  connection->start(queue_);
  const size_t n = token.size();
  // Minimum and maximum are both the token's length: for a 16-byte token exactly 16 bytes are
  // taken, and channel bytes sent right behind it stay for the receive loop.
  connection->receive(
      n, n, [weak, id, token = std::move(token)](Bytes content, bool, std::error_code error) {
        if (auto self = weak.lock()) self->checkPairingToken(id, content, error, token);
      });
}

void MuxClient::checkPairingToken(uint64_t id, const Bytes& bytes, std::error_code error,
                                  const HotspotPairing::Token& token) {
  auto it = dialIns_.find(id);
  if (it == dialIns_.end()) return;  // already dropped at its deadline
  // Copied, because erasing the entry destroys its reference.
  const auto connection = it->second.connection;
  it->second.deadline.cancel();
  dialIns_.erase(it);
  // A connection that ended early gives fewer bytes, which fails on length.
  if (!error &&
      HotspotPairing::tokensEqual(bytes.data(), bytes.size(), token.data(), token.size())) {
    log_("hotspot: iPhone paired from " + remoteText(*connection));
    // Only a matching token displaces the current connection; until then it keeps running
    // undisturbed.
    retire();
    setState(State::connecting());
    attach(connection, true);
    return;
  }
  logUnpairedDialIn(*connection);
  connection->cancel();
}

void MuxClient::logUnpairedDialIn(const Connection& connection) {
  bursts_.note("hotspot: dropped a dial-in that didn't carry the pairing token",
               "hotspot: dropped a dial-in that didn't carry the pairing token (" +
                   remoteText(connection) + ")");
}

// Streams are opened from this side only, so one opened by the peer is reset while the channel
// stays up.
void MuxClient::rejectInboundStream(const std::shared_ptr<MuxStream>& stream) {
  bursts_.note("unexpected inbound SYN",
               "unexpected inbound SYN streamID=" + std::to_string(stream->streamID()) +
                   " (Mac side initiates)");
  if (channel_) channel_->reset(stream);
}

}  // namespace velmora
