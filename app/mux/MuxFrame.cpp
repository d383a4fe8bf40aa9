#include "app/mux/MuxFrame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {

Bytes MuxFrame::encode() const {
  return encode(type, streamID, payload);
}

Bytes MuxFrame::encode(MuxFrameType type, std::uint32_t streamID, ByteView payload) {
  if (payload.size() > maxPayloadBytes) {
    std::fprintf(stderr, "MuxFrame::encode: payload of %zu bytes exceeds %zu\n", payload.size(),
                 maxPayloadBytes);
    std::abort();
  }
  const auto length = static_cast<std::uint16_t>(payload.size());
  Bytes out(headerBytes + payload.size());
  std::uint8_t* p = out.data();
  p[0] = version;
  p[1] = static_cast<std::uint8_t>(type);
  p[2] = static_cast<std::uint8_t>(streamID >> 24);
  p[3] = static_cast<std::uint8_t>(streamID >> 16);
  p[4] = static_cast<std::uint8_t>(streamID >> 8);
  p[5] = static_cast<std::uint8_t>(streamID);
  p[6] = static_cast<std::uint8_t>(length >> 8);
  p[7] = static_cast<std::uint8_t>(length);
  if (!payload.empty()) std::memcpy(p + headerBytes, payload.data(), payload.size());
  return out;
}

MuxFrame::DecodeViewResult MuxFrame::decodeView(ByteView bytes) {
  if (bytes.size() < headerBytes) return std::optional<MuxFrameView>{};
  const std::uint8_t* p = bytes.data();
  if (p[0] != version) return fail(MuxFrameDecodeError::unsupportedVersion(p[0]));
  const auto type = muxFrameTypeFromRaw(p[1]);
  if (!type) return fail(MuxFrameDecodeError::unknownType(p[1]));
  const std::size_t length = readBE16(p + 6);
  if (bytes.size() < headerBytes + length) return std::optional<MuxFrameView>{};
  return std::optional<MuxFrameView>{MuxFrameView{
      *type, readBE32(p + 2), bytes.subspan(headerBytes, length), headerBytes + length}};
}

MuxFrame::DecodeResult MuxFrame::decode(ByteView bytes) {
  auto view = decodeView(bytes);
  if (!view) return fail(view.error());
  if (!*view) return std::optional<Decoded>{};
  const MuxFrameView& v = **view;
  return std::optional<Decoded>{
      Decoded{MuxFrame{v.type, v.streamID, Bytes(v.payload.begin(), v.payload.end())}, v.consumed}};
}

std::uint32_t MuxFrame::readWindow(ByteView payload, std::size_t offset) {
  if (payload.size() < offset || payload.size() - offset < 4) return defaultWindow;
  const std::uint32_t w = readBE32(payload.data() + offset);
  return w == 0 ? defaultWindow : w;
}

}  // namespace velmora
