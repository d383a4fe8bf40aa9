/*
 * Builds and parses usbmuxd messages. Outgoing requests start from a shared set of keys, are
 * written as XML and get a header whose length covers both parts. For incoming data, the header is
 * decoded and its length checked before the caller reads the payload; the parsed dictionary then
 * becomes a result number, a device list or a Listen event. Missing keys and wrong types show up
 * as an empty optional, a shorter list or OtherMessage.
 */
#include "app/transport/UsbmuxProtocol.h"

#include <algorithm>
#include <string_view>

namespace velmora::usbmux {

namespace {

// Writes byte by byte, so the result does not depend on the host's byte order: 316 becomes 3C 01
// 00 00.
void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::array<uint8_t, headerBytes> encodeHeader(size_t payloadBytes, uint32_t tag) {
  std::array<uint8_t, headerBytes> h{};
  // The length includes the header itself: a 300-byte payload is announced as 316.
  putLE32(h.data(), static_cast<uint32_t>(headerBytes + payloadBytes));
  putLE32(h.data() + 4, protocolVersion);
  putLE32(h.data() + 8, plistMessageType);
  putLE32(h.data() + 12, tag);
  return h;
}

Header decodeHeader(std::span<const uint8_t, headerBytes> b) {
  return {getLE32(b.data()), getLE32(b.data() + 4), getLE32(b.data() + 8), getLE32(b.data() + 12)};
}

std::optional<size_t> payloadBytes(const Header& header) {
  // Refusing 16 or less keeps the subtraction from wrapping around. A length of 316 gives 300, and
  // the largest payload accepted is 1048560 bytes.
  if (header.length <= headerBytes || header.length > maxMessageBytes) return std::nullopt;
  return header.length - headerBytes;
}

std::vector<uint8_t> encodeMessage(const PlistValue& dictionary, uint32_t tag) {
  const std::string xml = writeXmlPlist(dictionary);
  const auto header = encodeHeader(xml.size(), tag);
  std::vector<uint8_t> out(header.size() + xml.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(xml.begin(), xml.end(), out.begin() + static_cast<long>(header.size()));
  return out;
}

PlistDict requestBase(const std::string& messageType) {
  return {
      {"MessageType", PlistValue{messageType}},
      {"ProgName", PlistValue{std::string("VelmoraConnect")}},
      {"ClientVersionString", PlistValue{std::string("1.0")}},
      {"kLibUSBMuxVersion", PlistValue{int64_t{3}}},
  };
}

PlistValue listenRequest() {
  return PlistValue{requestBase("Listen")};
}

PlistValue listDevicesRequest() {
  return PlistValue{requestBase("ListDevices")};
}

PlistValue connectRequest(int64_t deviceID, uint16_t port) {
  PlistDict d = requestBase("Connect");
  d.push_back({"DeviceID", PlistValue{deviceID}});
  // For port 8080, which is 0x1F90, the swap gives 0x901F, so the number written is 36895.
  d.push_back({"PortNumber", PlistValue{int64_t{swapPort(port)}}});
  return PlistValue{std::move(d)};
}

std::optional<PlistValue> decodePayload(std::span<const uint8_t> payload) {
  // The view carries its length, so the payload needs no terminator.
  auto value = parseXmlPlist(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!value || !value->dict()) return std::nullopt;
  return value;
}

std::optional<USBDevice> deviceFromProperties(const PlistValue& properties) {
  const PlistValue* id = properties.find("DeviceID");
  const PlistValue* serial = properties.find("SerialNumber");
  const PlistValue* product = properties.find("ProductID");
  if (!id || !id->integer() || !serial || !serial->string() || !product || !product->integer()) {
    return std::nullopt;
  }
  return USBDevice{*id->integer(), *serial->string(), *product->integer()};
}

std::optional<int64_t> resultNumber(const PlistValue& message) {
  const PlistValue* n = message.find("Number");
  if (!n || !n->integer()) return std::nullopt;
  return *n->integer();
}

std::vector<USBDevice> devicesFromList(const PlistValue& message) {
  std::vector<USBDevice> out;
  const PlistValue* list = message.find("DeviceList");
  // A message without a device array gives the same empty vector as one that lists no devices.
  if (!list || !list->array()) return out;
  for (const PlistValue& entry : *list->array()) {
    const PlistValue* props = entry.find("Properties");
    if (!props) continue;
    if (auto device = deviceFromProperties(*props)) out.push_back(std::move(*device));
  }
  return out;
}

ListenEvent decodeListenEvent(const PlistValue& message) {
  const PlistValue* type = message.find("MessageType");
  if (!type || !type->string()) return OtherMessage{};
  if (*type->string() == "Attached") {
    const PlistValue* props = message.find("Properties");
    if (props) {
      if (auto device = deviceFromProperties(*props)) return Attached{std::move(*device)};
    }
    // An attach event without complete properties is reported as OtherMessage, which USBMux passes
    // over while it goes on listening.
    return OtherMessage{};
  }
  if (*type->string() == "Detached") {
    // Here the ID is read from the top level of the message, not from Properties.
    const PlistValue* id = message.find("DeviceID");
    if (id && id->integer()) return Detached{*id->integer()};
  }
  return OtherMessage{};
}

}  // namespace velmora::usbmux
