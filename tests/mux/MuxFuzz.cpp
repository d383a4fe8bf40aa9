// Arbitrary bytes against the codecs, and a script of channel operations mixed with raw and
// well-formed inbound frames. Beyond crashes and sanitizer reports it checks that decoders
// round-trip, that the channel's tables keep their invariants and that every send
// completion runs exactly once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxFrame.h"

using namespace velmora;

namespace {

// Aborting makes the fuzzer keep the input as a crash, and unlike assert this stays active under
// NDEBUG. The do-while keeps it a single statement, as the unbraced ifs below need.
#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// Turns the input into script choices. Running out is no error: byte() then gives 0 and take()
// returns what is left, so input of any length forms a script. Views point into the input, which
// must outlive them.
struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  bool empty() const { return left == 0; }
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  ByteView take(std::size_t n) {
    n = std::min(n, left);
    ByteView v(p, n);
    p += n;
    left -= n;
    return v;
  }
};

void checkCodecs(ByteView input) {
  if (auto e = MuxEndpoint::decode(input); e.ok()) {
    FUZZ_CHECK(e->consumed <= input.size());
    const Bytes again = e->endpoint.encode();
    // Compared by length and endpoint instead of by input bytes, because a nonzero reserved byte
    // is not kept.
    FUZZ_CHECK(again.size() == e->consumed);
    auto back = MuxEndpoint::decode(again);
    FUZZ_CHECK(back.ok() && back->endpoint == e->endpoint);
    (void)e->endpoint.description();
  }
  if (auto f = MuxFrame::decode(input); f.ok() && *f) {
    const auto& d = **f;
    FUZZ_CHECK(d.consumed == d.frame.payload.size() + MuxFrame::headerBytes);
    // A frame has no ignored bytes, so here the encoding must match the input exactly.
    FUZZ_CHECK(d.frame.encode() == Bytes(input.begin(), input.begin() + d.consumed));
  }
}

struct Harness {
  std::shared_ptr<MuxChannel> channel;
  // Strong references, so the script can keep using streams that the channel has already dropped.
  std::vector<std::shared_ptr<MuxStream>> streams;
  std::vector<int> completions;
  std::size_t written = 0;

  MuxCompletion completion() {
    // The lambda keeps an index because the vector may reallocate as later sends add counters. It
    // also keeps `this`, so the Harness must not move while completions are outstanding.
    const std::size_t i = completions.size();
    completions.push_back(0);
    return [this, i] { ++completions[i]; };
  }
  MuxChannel::SendBytes sink() {
    // Plays the transport: each call must carry exactly one whole frame. It runs `done` before
    // returning, so completions re-enter the channel from inside its own send.
    return [this](Bytes frame, MuxCompletion done) {
      auto d = MuxFrame::decode(frame);
      FUZZ_CHECK(d.ok() && *d && (*d)->consumed == frame.size());
      FUZZ_CHECK((*d)->frame.type != MuxFrameType::synAck);
      written += frame.size();
      if (done) done();
    };
  }
  std::shared_ptr<MuxStream> pick(Reader& r) {
    // Null until a stream exists, so callers test the result. The stream picked may already be
    // reset or removed.
    if (streams.empty()) return nullptr;
    return streams[r.byte() % streams.size()];
  }
  void checkTables() {
    for (const auto& s : streams) {
      // Credit never goes back for more than was received.
      if (s->channelType() == MuxChannelType::tcp) {
        FUZZ_CHECK(s->receiveWindow() <= channel->localReceiveWindow());
      }
      const auto id = s->streamID();
      // Queued data needs a registered stream and a non-empty queue, and a waiting FIN needs
      // queued data to wait behind.
      if (channel->pendingData(id)) {
        FUZZ_CHECK(channel->stream(id) != nullptr);
        FUZZ_CHECK(!channel->pendingData(id)->empty());
      }
      if (channel->isPendingFin(id)) FUZZ_CHECK(channel->pendingData(id) != nullptr);
      // Compared with `s` itself, so a stream the channel no longer holds is exempt.
      if (channel->stream(id) == s) FUZZ_CHECK(s->state() != MuxStreamState::closed);
    }
  }
};

void runScript(Reader r) {
  Harness h;
  const auto type = (r.byte() & 1) ? MuxChannelType::udp : MuxChannelType::tcp;
  // u16 ends at 65535, so a tcp window lies between 1 and 4194241 and is never zero.
  const std::uint32_t window = type == MuxChannelType::tcp ? 1 + r.u16() * 64u : 0;
  h.channel = MuxChannel::create(type, window);
  h.channel->setSendBytes(h.sink());
  // The channel stores these callbacks; a shared_ptr captured in them would form a cycle and keep
  // it alive.
  std::weak_ptr<MuxChannel> weak = h.channel;
  h.channel->setOnAccept([&h, weak](const std::shared_ptr<MuxStream>& s) {
    h.streams.push_back(s);
    if (s->streamID() % 4 == 0) weak.lock()->reset(s);
  });
  h.channel->setOnChannelError([](const MuxFrameDecodeError& e) { (void)e.description(); });

  // checkTables walks all the streams after each operation, so this bounds the cost. It is tested
  // between operations only, and a single feed may accept streams past it.
  while (!r.empty() && h.streams.size() < 512) {
    switch (r.byte() % 10) {
      case 0:
        h.channel->feed(r.take(r.byte()));
        break;
      case 1: {
        auto s = h.channel->openStream(MuxEndpoint::ipv4({127, 0, 0, 1}, r.u16()));
        if (r.byte() & 1) s->setCreditOnConsume();
        // Users re-enter from their callbacks: echo some data, reset on some FINs.
        s->setOnData([weak, w = std::weak_ptr<MuxStream>(s)](Bytes b) {
          if (!b.empty() && b[0] == 0xEE) weak.lock()->send(w.lock(), std::move(b));
        });
        s->setOnPeerFin([weak, w = std::weak_ptr<MuxStream>(s)] {
          if (auto st = w.lock(); st && st->streamID() % 3 == 0) weak.lock()->sendFin(st);
        });
        h.streams.push_back(s);
        break;
      }
      case 2:
        // The length can reach 65536, one byte more than a single frame can hold.
        if (auto s = h.pick(r))
          h.channel->send(s, Bytes(r.u16() + (r.byte() & 1), 0xEE), h.completion());
        break;
      case 3:
        if (auto s = h.pick(r)) h.channel->sendFinWhenDrained(s);
        break;
      case 4:
        if (auto s = h.pick(r)) h.channel->reset(s);
        break;
      case 5: {
        // A well-formed frame for a known stream, to reach deep states quickly.
        auto s = h.pick(r);
        const std::uint32_t id = s ? s->streamID() : r.byte();
        // Gives 1 to 6, leaving out 0 and 7, which decode rejects as unknown.
        const auto ftype = static_cast<MuxFrameType>(1 + r.byte() % 6);
        // One selector value in eight draws a 16-bit length; the others give 0 to 8 bytes. Neither
        // can exceed the limit at which encode aborts.
        const ByteView payload = r.take(r.byte() % 8 == 0 ? r.u16() : r.byte() % 9);
        h.channel->feed(MuxFrame::encode(ftype, id, payload));
        break;
      }
      case 6:
        // The loop carries on afterwards, so the channel has to cope with further operations once
        // its streams are closed.
        h.channel->closeAllStreams();
        break;
      case 7:
        // An empty function leaves the channel without a transport, yet sends made in that state
        // still owe one completion each.
        h.channel->setSendBytes(r.byte() & 1 ? h.sink() : MuxChannel::SendBytes{});
        break;
      case 8:
        if (auto s = h.pick(r)) h.channel->removeStream(s);
        break;
      case 9:
        // Asks for up to 262140 bytes whatever was received; checkTables then verifies that a tcp
        // window has not outgrown its limit.
        if (auto s = h.pick(r)) h.channel->returnCredit(s, r.u16() * 4u);
        break;
    }
    h.checkTables();
  }
  h.channel->closeAllStreams();
  h.channel->setSendBytes({});
  // Read only after closing the streams and detaching the transport, when no send may still be
  // waiting. A 0 is a lost completion and a 2 is one that ran twice.
  for (int count : h.completions) FUZZ_CHECK(count == 1);
  FUZZ_CHECK(h.channel->streamCount() == 0);
}

}  // namespace

// libFuzzer calls this many times in one process, so each run builds its own Harness and carries
// nothing over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkCodecs(ByteView(data, size));
  runScript(Reader{data, size});
  return 0;
}
