#include "app/mux/MuxFrameCutter.h"

#include <algorithm>

namespace velmora {

void MuxFrameCutter::clear() {
  header_ = Bytes{};
  payload_ = Bytes{};
}

std::optional<MuxFrameDecodeError> MuxFrameCutter::cut(ByteView input,
                                                       std::vector<MuxFrame>& out) {
  if (!header_.empty()) {
    if (header_.size() < MuxFrame::headerBytes) {
      const std::size_t n = std::min(MuxFrame::headerBytes - header_.size(), input.size());
      header_.insert(header_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      input = input.subspan(n);
      if (header_.size() < MuxFrame::headerBytes) return std::nullopt;
    }
    auto head = MuxFrame::decodeView(header_);
    if (!head) {
      clear();
      return head.error();
    }
    const std::size_t length = readBE16(header_.data() + 6);
    const std::size_t n = std::min(length - payload_.size(), input.size());
    payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    input = input.subspan(n);
    if (payload_.size() < length) return std::nullopt;
    const auto type = muxFrameTypeFromRaw(header_[1]);  // checked by the header's decode
    out.push_back(MuxFrame{*type, readBE32(header_.data() + 2), std::exchange(payload_, {})});
    header_.clear();
  }
  std::size_t pos = 0;
  for (;;) {
    auto decoded = MuxFrame::decodeView(input.subspan(pos));
    if (!decoded) {
      clear();
      return decoded.error();
    }
    if (!*decoded) break;
    const MuxFrameView& v = **decoded;
    out.push_back(MuxFrame{v.type, v.streamID, Bytes(v.payload.begin(), v.payload.end())});
    pos += v.consumed;
  }
  const ByteView tail = input.subspan(pos);
  const std::size_t headPart = std::min(tail.size(), MuxFrame::headerBytes);
  header_.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(headPart));
  if (headPart == MuxFrame::headerBytes) {
    // The length is 16 bits on the wire, so the reservation stays below 64 KiB.
    payload_.reserve(readBE16(header_.data() + 6));
    payload_.assign(tail.begin() + static_cast<std::ptrdiff_t>(headPart), tail.end());
  }
  return std::nullopt;
}

}  // namespace velmora
