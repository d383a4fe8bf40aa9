#pragma once
// One mux frame and its wire codec. The phone speaks the same bytes, so none of this may
// change. All integers big-endian; frames follow each other with no delimiter.
//
//   offset  size  field
//   0       1     version, always 0x01
//   1       1     type: 1 SYN, 2 SYN_ACK, 3 DATA, 4 WINDOW_UPDATE, 5 FIN, 6 RST
//   2       4     stream ID (the computer opens odd IDs: 1, 3, 5, ...)
//   6       2     payload length L, 0 to 65535
//   8       L     payload:
//                   SYN            destination block (MuxEndpoint); on tcp then the
//                                  sender's receive window (u32)
//                   SYN_ACK        status (MuxSynAckStatus); on tcp with status 0 then
//                                  the answering side's receive window (u32)
//                   DATA           stream bytes (on udp: exactly one datagram)
//                   WINDOW_UPDATE  exactly 4 bytes: send-window increment (u32)
//                   FIN, RST       empty, and not looked at
// A window field that is missing or 0 means 262144.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/mux/Bytes.h"
#include "app/mux/MuxFrameDecodeError.h"
#include "app/mux/MuxFrameType.h"
#include "platform/Result.h"

namespace velmora {

// A frame whose payload points into the decoder's input; valid as long as that input is.
struct MuxFrameView {
  MuxFrameType type = MuxFrameType::data;
  std::uint32_t streamID = 0;
  ByteView payload;
  std::size_t consumed = 0;  // header plus payload
};

struct MuxFrame {
  static constexpr std::uint8_t version = 0x01;
  static constexpr std::size_t headerBytes = 8;
  static constexpr std::size_t maxPayloadBytes = 65535;
  // The window a SYN or SYN_ACK carries when the field is missing or 0.
  static constexpr std::uint32_t defaultWindow = 0x40000;

  struct Decoded;
  // Nothing means more bytes are needed.
  using DecodeResult = Result<std::optional<Decoded>, MuxFrameDecodeError>;
  using DecodeViewResult = Result<std::optional<MuxFrameView>, MuxFrameDecodeError>;

  MuxFrameType type = MuxFrameType::data;
  std::uint32_t streamID = 0;
  Bytes payload;

  bool operator==(const MuxFrame&) const = default;

  // Header plus payload in one buffer. A payload over maxPayloadBytes is a programming
  // error and aborts.
  Bytes encode() const;
  static Bytes encode(MuxFrameType type, std::uint32_t streamID, ByteView payload);

  // Decodes the frame at the head of `bytes`; does not change or keep the input.
  static DecodeResult decode(ByteView bytes);
  // As decode, without copying the payload.
  static DecodeViewResult decodeView(ByteView bytes);

  // Reads the window field at `offset` of a SYN or SYN_ACK payload: fewer than 4 bytes
  // there, or a 0, give defaultWindow; bytes after the field are ignored.
  static std::uint32_t readWindow(ByteView payload, std::size_t offset);
};

struct MuxFrame::Decoded {
  MuxFrame frame;
  std::size_t consumed = 0;
};

// Big-endian helpers shared by the codecs.
inline void appendBE32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline std::uint32_t readBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint16_t readBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace velmora
