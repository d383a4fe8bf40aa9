/*
 * Rewrites captured TCP packets through a table of slots and recycles the slots after a quiet
 * time. An opening SYN takes a slot from free_ and enters it in byFlow_ and entries_; later client
 * packets find it by flow, and listener replies by the slot number rebuilt from their ports.
 * bind() and release() move an entry from pending to bound to released, and only expire() removes
 * it. byFlow_ names the newest slot of a flow, while entries_ may still hold older ones.
 */
#include "daemon/engine/TcpNat.h"

namespace velmora::engine {

TcpNat::TcpNat(Options options) : options_(std::move(options)) {
  // The counter is 32 bits wide because a 16-bit one would wrap after 65535 and never end the
  // loop. Listener 1 with port 1024 gives slot 65536 + 1024 = 66560.
  for (uint32_t port = options_.firstPort; port <= 65535; ++port)
    for (size_t i = 0; i < options_.listenerPorts.size(); ++i)
      free_.push_back(static_cast<Slot>(i << 16 | port));
}

TcpNat::Verdict TcpNat::translate(std::span<uint8_t> frame, const PacketView& view,
                                  Clock::time_point now) {
  // The address alone does not mark a reply: a packet from the tunnel address with a port that is
  // no listener's is handled as a client's.
  if (view.src.addr == options_.listenAddr) {
    for (size_t i = 0; i < options_.listenerPorts.size(); ++i)
      if (options_.listenerPorts[i] == view.src.port) return reverse(frame, view, i, now);
  }
  return forward(frame, view, now);
}

TcpNat::Verdict TcpNat::forward(std::span<uint8_t> frame, const PacketView& view,
                                Clock::time_point now) {
  const FlowKey key = view.flow();
  // Only an opening SYN may create a mapping, so a stray SYN-ACK or reset cannot use up a slot. A
  // repeated SYN of a pending flow keeps the slot it has.
  const bool syn = (view.tcpFlags & (tcpSyn | tcpAck | tcpRst)) == tcpSyn;
  auto it = byFlow_.find(key);
  Entry* entry = nullptr;
  Slot slot = 0;
  if (it != byFlow_.end()) {
    slot = it->second;
    entry = &entries_.at(slot);
  }
  // A SYN for a flow whose connection was already accepted is a new connection
  // reusing the four-tuple; the old slot keeps translating its last packets.
  if (syn && (!entry || entry->state != State::pending)) {
    if (free_.empty()) return Verdict::drop;
    slot = free_.front();
    free_.pop_front();
    entry = &entries_[slot];
    *entry = Entry{key, State::pending, now};
    byFlow_[key] = slot;
    scheduleExpiry(slot, now + options_.hold);
  }
  if (!entry) return Verdict::drop;
  entry->lastSeen = now;
  const Endpoint fakeSrc{key.dst.addr, static_cast<uint16_t>(slot & 0xffff)};
  const Endpoint listener{options_.listenAddr, options_.listenerPorts[slot >> 16]};
  rewriteTcp(frame, view, fakeSrc, listener);
  return Verdict::write;
}

TcpNat::Verdict TcpNat::reverse(std::span<uint8_t> frame, const PacketView& view,
                                size_t listenerIndex, Clock::time_point now) {
  const Slot slot = static_cast<Slot>(listenerIndex << 16 | view.dst.port);
  auto it = entries_.find(slot);
  // The slot number says nothing about the destination address, so it is compared here; a late
  // reply meant for another destination is dropped.
  if (it == entries_.end() || it->second.original.dst.addr != view.dst.addr) return Verdict::drop;
  Entry& e = it->second;
  e.lastSeen = now;
  rewriteTcp(frame, view, e.original.dst, e.original.src);
  return Verdict::write;
}

std::optional<FlowKey> TcpNat::bind(size_t listenerIndex, Endpoint peer, Slot* slot) {
  if (listenerIndex >= options_.listenerPorts.size()) return std::nullopt;
  const Slot s = static_cast<Slot>(listenerIndex << 16 | peer.port);
  auto it = entries_.find(s);
  // Only a pending entry can be bound, so one slot never serves two sessions at a time.
  if (it == entries_.end() || it->second.state != State::pending ||
      it->second.original.dst.addr != peer.addr)
    return std::nullopt;
  it->second.state = State::bound;
  *slot = s;
  return it->second.original;
}

void TcpNat::release(Slot slot, Clock::time_point now) {
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.state != State::bound) return;
  // The entry can still be found from both sides, so the connection's closing packets are
  // translated until the slot expires.
  it->second.state = State::released;
  it->second.lastSeen = now;
  scheduleExpiry(slot, now + options_.hold);
}

void TcpNat::scheduleExpiry(Slot slot, Clock::time_point due) {
  expiry_.emplace_back(slot, due);
}

void TcpNat::expire(Clock::time_point now) {
  // Entries are checked in the order they were scheduled; one seen again since
  // is put back with its new due time, so a slot is never freed early.
  size_t budget = expiry_.size();
  while (!expiry_.empty() && budget-- > 0) {
    auto [slot, due] = expiry_.front();
    // Stops at the first record not yet due. A record put back behind later ones may therefore
    // wait past its own time, which delays the slot but never frees it early.
    if (due > now) break;
    expiry_.pop_front();
    auto it = entries_.find(slot);
    // A bound slot loses its record here and stays out of the queue until release() adds a new
    // one.
    if (it == entries_.end() || it->second.state == State::bound) continue;
    // With a hold of 65 s, a SYN at 0 and a last packet at 40, the record comes up at 65 and is
    // put back for 105.
    const auto quietUntil = it->second.lastSeen + options_.hold;
    if (quietUntil > now) {
      expiry_.emplace_back(slot, quietUntil);
      continue;
    }
    auto f = byFlow_.find(it->second.original);
    // When the flow has been reused, byFlow_ already points to the newer slot, whose mapping must
    // survive the removal of this one.
    if (f != byFlow_.end() && f->second == slot) byFlow_.erase(f);
    entries_.erase(it);
    free_.push_back(slot);
  }
}

}  // namespace velmora::engine
