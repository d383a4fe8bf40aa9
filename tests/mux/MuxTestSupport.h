#pragma once
// Helpers for driving a MuxChannel by hand: inbound frame builders, a sink that records
// every frame the channel writes, and a channel wired to such a sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxFrame.h"

namespace velmora {
// gtest finds PrintTo by argument-dependent lookup, so these overloads have to live in the
// namespace of the types they print.
inline void PrintTo(MuxFrameType t, std::ostream* os) {
  *os << name(t);
}
inline void PrintTo(MuxStreamState s, std::ostream* os) {
  *os << name(s);
}
inline void PrintTo(const MuxFrameDecodeError& e, std::ostream* os) {
  *os << e.description();
}
}  // namespace velmora

namespace muxtest {

using velmora::Bytes;
using velmora::MuxChannel;
using velmora::MuxEndpoint;
using velmora::MuxFrame;
using velmora::MuxFrameType;
using S = velmora::MuxStreamState;
using T = velmora::MuxFrameType;

inline Bytes frame(MuxFrameType type, std::uint32_t id, const Bytes& payload = {}) {
  return MuxFrame::encode(type, id, payload);
}
inline Bytes be32(std::uint32_t v) {
  Bytes out;
  velmora::appendBE32(out, v);
  return out;
}
// The status byte comes first, then the optional window in big-endian order. nullopt leaves a
// one-byte payload, which is not the same input as a window of zero.
inline Bytes synAck(std::uint32_t id, std::uint8_t status, std::optional<std::uint32_t> window) {
  Bytes p{status};
  if (window) {
    auto w = be32(*window);
    p.insert(p.end(), w.begin(), w.end());
  }
  return frame(MuxFrameType::synAck, id, p);
}
inline Bytes synAckOk(std::uint32_t id, std::uint32_t window = 0x40000) {
  return synAck(id, 0, window);
}
inline Bytes data(std::uint32_t id, std::size_t n, std::uint8_t fill = 0xAB) {
  return frame(MuxFrameType::data, id, Bytes(n, fill));
}
inline Bytes windowUpdate(std::uint32_t id, std::uint32_t increment) {
  return frame(MuxFrameType::windowUpdate, id, be32(increment));
}
inline Bytes fin(std::uint32_t id) {
  return frame(MuxFrameType::fin, id);
}
inline Bytes rst(std::uint32_t id) {
  return frame(MuxFrameType::rst, id);
}
inline Bytes syn(std::uint32_t id, const MuxEndpoint& dest, std::optional<std::uint32_t> window) {
  Bytes p = dest.encode();
  if (window) {
    auto w = be32(*window);
    p.insert(p.end(), w.begin(), w.end());
  }
  return frame(MuxFrameType::syn, id, p);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Spaces are dropped and digits taken in pairs, so "00 00 10" gives three bytes; an odd last digit
// is ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
inline MuxEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint16_t port) {
  return MuxEndpoint::ipv4({a, b, c, d}, port);
}

// Records the frames a channel writes; completions run at once unless held.
struct FrameSink {
  std::vector<MuxFrame> frames;
  std::vector<velmora::MuxCompletion> held;
  bool holdCompletions = false;

  // The returned function keeps a pointer to this sink, so the sink must stay in place while the
  // channel can write.
  MuxChannel::SendBytes fn() {
    return [this](Bytes bytes, velmora::MuxCompletion written) {
      auto decoded = MuxFrame::decode(bytes);
      EXPECT_TRUE(decoded.ok());
      // An ok result can still hold no frame, so both are checked before the frame is read.
      if (decoded.ok() && *decoded) {
        EXPECT_EQ((*decoded)->consumed, bytes.size()) << "one frame per write";
        frames.push_back((*decoded)->frame);
      }
      if (!written) return;
      if (holdCompletions) {
        held.push_back(std::move(written));
      } else {
        written();
      }
    };
  }
  std::vector<MuxFrameType> types() const {
    std::vector<MuxFrameType> out;
    for (const auto& f : frames) out.push_back(f.type);
    return out;
  }
  std::vector<MuxFrame> take() { return std::exchange(frames, {}); }
};

// A channel whose writes go to `sink`. The sink is captured by address: not copyable.
struct ChannelHarness {
  explicit ChannelHarness(velmora::MuxChannelType type = velmora::MuxChannelType::tcp,
                          std::uint32_t receiveWindow = 0x400000)
      : type_(type), receiveWindow_(receiveWindow) {
    renew();
  }
  ChannelHarness(const ChannelHarness&) = delete;
  ChannelHarness& operator=(const ChannelHarness&) = delete;

  // A fresh channel of the same kind in place of the current one, wired to the same sink.
  void renew() {
    channel = MuxChannel::create(type_, receiveWindow_);
    channel->setSendBytes(sink.fn());
  }
  // Opens a stream to 10.0.0.1:443, answers it with SYN_ACK(`window`) and forgets the SYN.
  std::shared_ptr<velmora::MuxStream> openAndAck(std::uint32_t window = 0x40000) {
    auto s = channel->openStream(v4(10, 0, 0, 1, 443));
    channel->feed(synAckOk(s->streamID(), window));
    EXPECT_EQ(s->state(), S::open);
    sink.take();
    return s;
  }

  FrameSink sink;
  std::shared_ptr<MuxChannel> channel;

 private:
  velmora::MuxChannelType type_;
  std::uint32_t receiveWindow_;
};

}  // namespace muxtest
