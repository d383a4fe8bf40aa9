#pragma once
// The usbmuxd wire format. Pure functions, no I/O.
//
// Every message, both ways: a 16-byte header of four unsigned 32-bit
// little-endian fields, then the payload.
//   offset 0  length   16 + payload bytes
//   offset 4  version  1
//   offset 8  type     8 (property list)
//   offset 12 tag      request number; a reply is read as the answer to the
//                      request sent on the same socket, so the tag is not checked
//   offset 16 payload  an XML property list whose root is a dictionary
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/transport/Plist.h"
#include "app/transport/USBDevice.h"

namespace velmora::usbmux {

inline constexpr size_t headerBytes = 16;
// Larger announced lengths are treated as a broken socket, never allocated.
inline constexpr size_t maxMessageBytes = 1 << 20;
inline constexpr uint32_t protocolVersion = 1;
inline constexpr uint32_t plistMessageType = 8;

struct Header {
  uint32_t length = 0;
  uint32_t version = 0;
  uint32_t type = 0;
  uint32_t tag = 0;
};

std::array<uint8_t, headerBytes> encodeHeader(size_t payloadBytes, uint32_t tag);
Header decodeHeader(std::span<const uint8_t, headerBytes> bytes);
// The payload size the header announces, or nothing when the length is 16 or less
// or the message would exceed maxMessageBytes.
std::optional<size_t> payloadBytes(const Header& header);

// A whole message: header and XML payload.
std::vector<uint8_t> encodeMessage(const PlistValue& dictionary, uint32_t tag);

// The common request keys with "MessageType" = type.
PlistDict requestBase(const std::string& messageType);
PlistValue listenRequest();
PlistValue listDevicesRequest();
// "PortNumber" carries the port with its two bytes swapped.
PlistValue connectRequest(int64_t deviceID, uint16_t port);
constexpr uint16_t swapPort(uint16_t port) {
  return static_cast<uint16_t>(((port & 0xFF) << 8) | (port >> 8));
}

// Parses a payload; nothing unless it is a property-list dictionary.
std::optional<PlistValue> decodePayload(std::span<const uint8_t> payload);

// A device from a "Properties" dictionary holding all three keys with their types.
std::optional<USBDevice> deviceFromProperties(const PlistValue& properties);
// The "Number" of a result message, when it is an integer.
std::optional<int64_t> resultNumber(const PlistValue& message);
// The devices of a "ListDevices" answer; malformed entries are skipped.
std::vector<USBDevice> devicesFromList(const PlistValue& message);

// An event read on the Listen socket.
struct Attached {
  USBDevice device;
};
struct Detached {
  int64_t deviceID;
};
struct OtherMessage {};
using ListenEvent = std::variant<Attached, Detached, OtherMessage>;
ListenEvent decodeListenEvent(const PlistValue& message);

}  // namespace velmora::usbmux
