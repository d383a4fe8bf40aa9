/*
 * Turns mux frames into bytes and back. A reader passes its buffered bytes to decode or
 * decodeView, drops `consumed` bytes after each frame and repeats until the result is empty, which
 * means waiting for more input. An error means the stream cannot be cut further.
 */
#include "app/mux/MuxFrame.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {

Bytes MuxFrame::encode() const {
  return encode(type, streamID, payload);
}

// A data frame of 300 bytes on stream 5 gets the header 01 03 00 00 00 05 01 2C, as 300 is 0x012C.
Bytes MuxFrame::encode(MuxFrameType type, std::uint32_t streamID, ByteView payload) {
  if (payload.size() > maxPayloadBytes) {
    std::fprintf(stderr, "MuxFrame::encode: payload of %zu bytes exceeds %zu\n", payload.size(),
                 maxPayloadBytes);
    std::abort();
  }
  // Cannot lose bits, since larger payloads aborted above.
  const auto length = static_cast<std::uint16_t>(payload.size());
  const std::uint8_t header[headerBytes] = {
      version,
      static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(streamID >> 24),
      static_cast<std::uint8_t>(streamID >> 16),
      static_cast<std::uint8_t>(streamID >> 8),
      static_cast<std::uint8_t>(streamID),
      static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length),
  };
  // Filled by copying only: sizing the vector first would zero the payload's bytes too.
  Bytes out;
  out.reserve(headerBytes + payload.size());
  out.insert(out.end(), header, header + headerBytes);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

MuxFrame::DecodeViewResult MuxFrame::decodeView(ByteView bytes) {
  if (bytes.size() < headerBytes) return std::optional<MuxFrameView>{};
  const std::uint8_t* p = bytes.data();
  // Version and type are checked before the length is used, so a bad header fails at once instead
  // of waiting for a payload.
  if (p[0] != version) return fail(MuxFrameDecodeError::unsupportedVersion(p[0]));
  const auto type = muxFrameTypeFromRaw(p[1]);
  if (!type) return fail(MuxFrameDecodeError::unknownType(p[1]));
  const std::size_t length = readBE16(p + 6);
  // With a length of 300, 307 buffered bytes give nothing and 308 give the frame.
  if (bytes.size() < headerBytes + length) return std::optional<MuxFrameView>{};
  return std::optional<MuxFrameView>{MuxFrameView{
      *type, readBE32(p + 2), bytes.subspan(headerBytes, length), headerBytes + length}};
}

// Copies the payload, so the frame may outlive the input.
MuxFrame::DecodeResult MuxFrame::decode(ByteView bytes) {
  auto view = decodeView(bytes);
  if (!view) return fail(view.error());
  if (!*view) return std::optional<Decoded>{};
  const MuxFrameView& v = **view;
  return std::optional<Decoded>{
      Decoded{MuxFrame{v.type, v.streamID, Bytes(v.payload.begin(), v.payload.end())}, v.consumed}};
}

std::uint32_t MuxFrame::readWindow(ByteView payload, std::size_t offset) {
  // The first test keeps the unsigned subtraction from wrapping when the offset lies past the end.
  if (payload.size() < offset || payload.size() - offset < 4) return defaultWindow;
  const std::uint32_t w = readBE32(payload.data() + offset);
  return w == 0 ? defaultWindow : w;
}

}  // namespace velmora
