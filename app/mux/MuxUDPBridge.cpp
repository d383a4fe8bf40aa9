/*
 * Relays UDP datagrams between one local SOCKS5 client and mux streams, with the whole datagram
 * header as the key of a flow. start() binds the socket, its ready state sends the bind reply, and
 * the first matching client starts a receive loop that feeds handleDatagram. A known header goes
 * to its stream; a new one makes room, opens a stream and polls until that opens. A flow stands in
 * flows_, recentFlows_ and the shared table together, so forgetFlow removes it from all three.
 * Listener failure, a failed bind reply and the control connection's end lead to teardown.
 */
#include "app/mux/MuxUDPBridge.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/mux/SOCKSAddress.h"

namespace velmora {

std::size_t socksDatagramHeaderLength(ByteView datagram) {
  // RSV(2) FRAG ATYP, then the address; no header is shorter than five bytes.
  if (datagram.size() < 5 || datagram[2] != 0) return 0;
  const auto address = MuxEndpoint::addressBytes(datagram[3], datagram[4]);
  if (!address) return 0;
  const std::size_t length = 4 + *address;
  // A datagram exactly as long as its header is valid and has an empty payload. A valid length is
  // at least 4, so 0 can only mean malformed.
  return datagram.size() < length ? 0 : length;
}

bool MuxUDPBridge::HeaderLess::operator()(const Bytes& a, const Bytes& b) const {
  const std::size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
  }
  // When one header is a prefix of the other, the shorter sorts first, {0, 0} before {0, 0, 1};
  // without this the two would be one key in flows_.
  return a.size() < b.size();
}

std::shared_ptr<MuxUDPBridge> MuxUDPBridge::create(std::shared_ptr<Connection> conn,
                                                   std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<MuxStreamConduit> conduit,
                                                   Log log, std::shared_ptr<Shared> shared) {
  if (!shared) shared = std::make_shared<Shared>();
  return std::shared_ptr<MuxUDPBridge>(new MuxUDPBridge(
      std::move(conn), std::move(queue), std::move(conduit), std::move(log), std::move(shared)));
}

MuxUDPBridge::MuxUDPBridge(std::shared_ptr<Connection> conn, std::shared_ptr<SerialQueue> queue,
                           std::shared_ptr<MuxStreamConduit> conduit, Log log,
                           std::shared_ptr<Shared> shared)
    : conn_(std::move(conn)),
      queue_(std::move(queue)),
      conduit_(std::move(conduit)),
      log_(std::move(log)),
      shared_(std::move(shared)),
      recentFlows_(shared_->maxFlowsPerAssociation) {}

void MuxUDPBridge::start() {
  NetworkParameters parameters = NetworkParameters::udp();
  parameters.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", 0};
  auto created = Listener::create(parameters);
  if (!created) {
    log_("UDP listener init failed: " + created.error().message());
    failAssociate();
    return;
  }
  listener_ = std::move(created.value());
  const std::weak_ptr<MuxUDPBridge> weakSelf = weak_from_this();
  listener_->setStateHandler([weakSelf](const NetworkState& state) {
    if (auto self = weakSelf.lock()) self->handleListenerState(state);
  });
  listener_->setNewConnectionHandler([weakSelf](std::shared_ptr<Connection> client) {
    if (auto self = weakSelf.lock()) {
      self->acceptClient(std::move(client));
    } else if (client) {
      client->cancel();
    }
  });
  listener_->start(queue_);
  watchControl();
}

void MuxUDPBridge::failAssociate() {
  replied_ = true;
  // Version 5, status 1 (general failure), a reserved byte, then an all-zero IPv4 address and
  // port. It is sent before teardown is queued, since teardown cancels this connection.
  conn_->send({0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  scheduleTeardown();
}

void MuxUDPBridge::handleListenerState(const NetworkState& state) {
  if (torn_) return;
  if (state.kind == NetworkState::Kind::failed) {
    log_("UDP listener failed: " + state.error.message());
    // A socket that could not even be bound is this platform's failed creation: the
    // client still gets its failure reply.
    if (!replied_) {
      failAssociate();
      return;
    }
    scheduleTeardown();
  } else if (state.kind == NetworkState::Kind::ready) {
    if (auto port = listener_ ? listener_->port() : std::nullopt) sendBindReply(*port);
  }
}

void MuxUDPBridge::sendBindReply(std::uint16_t port) {
  replied_ = true;
  // The port goes out high byte first: 51234 is 0xC822, sent as 200 and 34.
  conn_->send({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
               static_cast<std::uint8_t>(port & 0xFF)},
              [weakSelf = weak_from_this()](std::error_code error) {
                if (!error) return;
                if (auto self = weakSelf.lock()) {
                  self->log_("BND reply failed: " + error.message());
                  self->scheduleTeardown();
                }
              });
  log_("UDP associate ready, BND 127.0.0.1:" + std::to_string(port));
}

void MuxUDPBridge::acceptClient(std::shared_ptr<Connection> client) {
  if (!client) return;
  const auto controlPeer = conn_->remoteEndpoint();
  // Only the hosts are compared below, since the client's UDP port is independent of its TCP port.
  // A missing endpoint on either side refuses the client, as does one accepted earlier.
  const auto sender = client->remoteEndpoint();
  // Only the SOCKS5 client's own address may use the relay.
  if (torn_ || udpConn_ || !controlPeer || !sender || sender->host != controlPeer->host) {
    client->cancel();
    return;
  }
  udpConn_ = std::move(client);
  udpConn_->start(queue_);
  receiveDatagrams();
}

void MuxUDPBridge::receiveDatagrams() {
  if (!udpConn_) return;
  udpConn_->receiveMessage(
      [weakSelf = weak_from_this()](Bytes content, bool, std::error_code error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!content.empty() && !self->torn_) self->handleDatagram(std::move(content));
        if (error || self->torn_) return;
        self->receiveDatagrams();
      });
}

void MuxUDPBridge::handleDatagram(Bytes datagram) {
  const std::size_t headerLength = socksDatagramHeaderLength(datagram);
  if (headerLength == 0) {
    logClientEvent("drop malformed §7 datagram",
                   "drop malformed §7 datagram (" + std::to_string(datagram.size()) + "B)");
    return;
  }
  Bytes header(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(headerLength));
  Bytes payload(datagram.begin() + static_cast<std::ptrdiff_t>(headerLength), datagram.end());

  if (auto found = flows_.find(header); found != flows_.end()) {
    touch(found->second);
    if (!payload.empty()) sendOrHold(found->second, std::move(payload));
    return;
  }
  auto destination = parseSOCKSAddress(header[3], header, 4);
  if (!destination || !conduit_) return;
  makeRoomForFlow();
  // The callbacks go on through the configured open, before any frame of the stream can
  // be handled: a flow whose stream closed unseen would swallow its header's datagrams.
  const std::weak_ptr<MuxUDPBridge> weakSelf = weak_from_this();
  // Both callbacks hop to queue_, which is busy with this call, so even one fired during the open
  // runs after the flow is entered below and finds it.
  const std::weak_ptr<SerialQueue> weakQueue = queue_;
  auto stream =
      conduit_->openStreamConfigured(*destination, [&](const std::shared_ptr<MuxStream>& s) {
        s->setOnData([weakSelf, weakQueue, header](Bytes data) {
          if (auto queue = weakQueue.lock()) {
            queue->async([weakSelf, header, data = std::move(data)] {
              if (auto self = weakSelf.lock()) self->sendToClient(header, data);
            });
          }
        });
        s->setOnClose([weakSelf, weakQueue, weakStream = std::weak_ptr<MuxStream>(s), header] {
          if (auto queue = weakQueue.lock()) {
            queue->async([weakSelf, weakStream, header] {
              auto self = weakSelf.lock();
              auto closed = weakStream.lock();
              if (self && closed) self->removeFlow(header, closed);
            });
          }
        });
      });
  // Nothing is recorded for a failed open: this datagram is lost, and the next one with the same
  // header tries again.
  if (!stream) return;

  Flow& flow = flows_[header];
  flow.stream = stream;
  flow.header = header;
  flow.createdAt = queue_->now();
  flow.recent = recentFlows_.add(header);
  flow.recentEverywhere = shared_->flows.add(FlowRef{weak_from_this(), header});
  logClientEvent("UDP flow", "UDP flow → " + destination->description() +
                                 " (stream=" + std::to_string(stream->streamID()) + ")");
  // While the stream is opening the payload is held here, and pollOpening then starts the timer
  // that sends it. If the stream is open already, the payload goes out now and pollOpening has
  // nothing left to do.
  if (!payload.empty()) sendOrHold(flow, std::move(payload));
  pollOpening(header, stream);
}

void MuxUDPBridge::logClientEvent(std::string_view kind, const std::string& line) {
  if (shared_->logClientEvent) {
    shared_->logClientEvent(kind, line);
  } else {
    log_(line);
  }
}

void MuxUDPBridge::makeRoomForFlow() {
  // With a limit of 0, full() holds even for an empty table, so the size test is what ends the
  // loop. At 256 of 256 flows, one ending leaves 255 and the new flow makes it 256 again.
  if (recentFlows_.full() && recentFlows_.size() > 0) {
    if (recentFlows_.reportFull()) {
      const auto client = conn_->remoteEndpoint();
      log_("UDP association of " + (client ? client->toString() : std::string("?")) +
           " at its cap of " + std::to_string(recentFlows_.limit()) +
           " flows; the longest idle are ended");
    }
    while (recentFlows_.full() && recentFlows_.size() > 0) {
      if (!endFlow(recentFlows_.oldest())) recentFlows_.evict(recentFlows_.oldestPosition());
    }
  }
  auto& everywhere = shared_->flows;
  if (everywhere.full() && everywhere.size() > 0) {
    if (everywhere.reportFull()) {
      log_("UDP flows at the proxy's cap of " + std::to_string(everywhere.limit()) +
           "; the longest idle are ended");
    }
    while (everywhere.full() && everywhere.size() > 0) {
      // A relay that went without its teardown left its entries behind.
      const auto relay = everywhere.oldest().relay.lock();
      if (!relay || !relay->endFlow(everywhere.oldest().header)) {
        everywhere.evict(everywhere.oldestPosition());
      }
    }
  }
}

bool MuxUDPBridge::endFlow(Bytes header) {
  const auto found = flows_.find(header);
  if (found == flows_.end()) return false;
  const auto stream = found->second.stream;
  forgetFlow(header, true);
  // Its stream's close finds no flow any more.
  conduit_->reset(stream);
  return true;
}

void MuxUDPBridge::forgetFlow(const Bytes& header, bool makingRoom) {
  const auto found = flows_.find(header);
  if (found == flows_.end()) return;
  // Both positions are read from the flow, so the lists are updated before the map entry goes. An
  // eviction leaves a cap's report standing; remove() clears it at three quarters, 192 keys for a
  // cap of 256.
  if (makingRoom) {
    recentFlows_.evict(found->second.recent);
    shared_->flows.evict(found->second.recentEverywhere);
  } else {
    recentFlows_.remove(found->second.recent);
    shared_->flows.remove(found->second.recentEverywhere);
  }
  flows_.erase(found);
}

void MuxUDPBridge::touch(Flow& flow) {
  recentFlows_.touch(flow.recent);
  shared_->flows.touch(flow.recentEverywhere);
}

void MuxUDPBridge::sendOrHold(Flow& flow, Bytes payload) {
  if (flow.holding) {
    const MuxStreamState state = flow.stream->state();
    // With 65,000 bytes held, a 600-byte payload is dropped because 65,600 exceeds 65,536, while a
    // later one of 500 bytes still fits.
    if (state == MuxStreamState::opening) {
      // Beyond the bound a datagram is dropped, as a full socket buffer would drop it.
      if (flow.held.size() < maxHeldDatagrams && flow.heldBytes + payload.size() <= maxHeldBytes) {
        flow.heldBytes += payload.size();
        flow.held.push_back(std::move(payload));
      }
      return;
    }
    flow.holding = false;
    const bool canSend = state == MuxStreamState::open || state == MuxStreamState::halfClosedRemote;
    // The held datagrams go out ahead of the new payload, which keeps the order of arrival; if the
    // stream cannot send, they are discarded.
    auto held = std::exchange(flow.held, {});
    flow.heldBytes = 0;
    if (canSend) {
      for (auto& datagram : held) conduit_->send(flow.stream, std::move(datagram));
    }
  }
  conduit_->send(flow.stream, std::move(payload));
}

// Without this timer, the datagram of a client that sends once and waits for an answer would stay
// held, since sendOrHold flushes only when another datagram comes.
void MuxUDPBridge::pollOpening(Bytes header, std::shared_ptr<MuxStream> stream) {
  auto found = flows_.find(header);
  // The header may by now belong to a newer flow with another stream, which has a poll chain of
  // its own.
  if (torn_ || found == flows_.end() || found->second.stream != stream) return;
  Flow& flow = found->second;
  if (!flow.holding) return;
  const MuxStreamState state = stream->state();
  if (state == MuxStreamState::opening) {
    // At 5 ms a poll, the limit comes after about 2,200 polls. Clearing `holding` also makes
    // sendOrHold pass later datagrams straight to the conduit, even if the stream is still
    // opening.
    if (queue_->now() - flow.createdAt >= holdLimit) {
      flow.holding = false;
      flow.held.clear();
      flow.heldBytes = 0;
      return;
    }
    queue_->after(openPollInterval, [weakSelf = weak_from_this(), header = std::move(header),
                                     stream = std::move(stream)]() mutable {
      if (auto self = weakSelf.lock()) self->pollOpening(std::move(header), std::move(stream));
    });
    return;
  }
  flow.holding = false;
  auto held = std::exchange(flow.held, {});
  flow.heldBytes = 0;
  if (state == MuxStreamState::open || state == MuxStreamState::halfClosedRemote) {
    for (auto& datagram : held) conduit_->send(stream, std::move(datagram));
  }
}

void MuxUDPBridge::sendToClient(const Bytes& header, const Bytes& data) {
  if (!udpConn_ || torn_) return;
  // Replies count as use too, so a flow that only receives does not become the longest idle. Data
  // queued before its flow went is still delivered.
  if (auto found = flows_.find(header); found != flows_.end()) touch(found->second);
  Bytes datagram;
  datagram.reserve(header.size() + data.size());
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), data.begin(), data.end());
  udpConn_->send(std::move(datagram));
}

void MuxUDPBridge::removeFlow(const Bytes& header, const std::shared_ptr<MuxStream>& stream) {
  auto found = flows_.find(header);
  // A late close of an evicted stream must not remove a newer flow that reuses its header, hence
  // the comparison of streams.
  if (found != flows_.end() && found->second.stream == stream) forgetFlow(header);
}

void MuxUDPBridge::watchControl() {
  // The control connection may report on a queue of its own; the relay's state is on queue_.
  conn_->receive(1, 1,
                 [weakSelf = weak_from_this(), weakQueue = std::weak_ptr<SerialQueue>(queue_)](
                     Bytes, bool isComplete, std::error_code error) {
                   auto queue = weakQueue.lock();
                   if (!queue) return;
                   queue->async([weakSelf, isComplete, error] {
                     auto self = weakSelf.lock();
                     if (!self || self->torn_) return;
                     if (error || isComplete) {
                       self->teardown();
                       return;
                     }
                     self->watchControl();
                   });
                 });
}

void MuxUDPBridge::scheduleTeardown() {
  queue_->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->teardown();
  });
}

void MuxUDPBridge::teardown() {
  if (torn_) return;
  torn_ = true;
  std::vector<std::shared_ptr<MuxStream>> streams;
  while (!flows_.empty()) {
    // The streams are gathered and their flows forgotten before the first reset, so close
    // callbacks find nothing to remove. forgetFlow also gives their room in the shared table back
    // to the other relays.
    streams.push_back(flows_.begin()->second.stream);
    forgetFlow(Bytes(flows_.begin()->first));
  }
  for (auto& stream : streams) {
    if (conduit_) conduit_->reset(stream);
  }
  if (auto client = std::exchange(udpConn_, nullptr)) client->cancel();
  if (auto listener = std::exchange(listener_, nullptr)) listener->cancel();
  conn_->cancel();
  // Moved out of the member so that it runs at most once, and called last so that the sockets are
  // already cancelled when the owner hears of it.
  if (auto onClosed = std::exchange(onClosed_, nullptr)) onClosed();
}

}  // namespace velmora
