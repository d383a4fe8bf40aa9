/*
 * Checks the usbmuxd wire format without any socket: the 16-byte header, the limits on message
 * length, the requests the client sends and the decoding of what it receives. Most tests are
 * tables of inputs and expected values, with property lists assembled in memory. The final test
 * joins the parts by encoding a whole message and taking it apart again.
 */
#include "app/transport/UsbmuxProtocol.h"

#include <gtest/gtest.h>

namespace velmora::usbmux {
namespace {

TEST(UsbmuxProtocol, HeaderIsLittleEndianLengthVersionTypeTag) {
  // The length field covers header and payload: 284 + 16 = 300 = 0x012C, stored low byte first as
  // 2C 01.
  const auto h = encodeHeader(284, 1);
  const std::array<uint8_t, 16> expected = {0x2C, 0x01, 0, 0, 0x01, 0, 0, 0,
                                            0x08, 0,    0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(h, expected);
  const Header back = decodeHeader(h);
  EXPECT_EQ(back.length, 300u);
  EXPECT_EQ(back.tag, 1u);
}

TEST(UsbmuxProtocol, PayloadLengthLimits) {
  // A length must cover the 16 header bytes and at least one payload byte, so 16 is refused and 17
  // gives 1. The upper limit itself is still accepted; one more is not.
  struct Case {
    uint32_t length;
    std::optional<size_t> payload;
  } const cases[] = {
      {0, std::nullopt},
      {16, std::nullopt},
      {17, 1},
      {maxMessageBytes, maxMessageBytes - 16},
      {maxMessageBytes + 1, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payloadBytes(Header{c.length, 1, 8, 0}), c.payload) << c.length;
  }
}

TEST(UsbmuxProtocol, PortNumberIsSwapped) {
  // The port travels as the integer whose two low bytes are swapped: 1090 is 0x0442, which becomes
  // 0x4204 = 16900.
  struct Case {
    uint16_t port;
    int64_t wire;
  } const cases[] = {{1090, 16900}, {1091, 17156}, {1082, 14852}};
  for (const auto& c : cases) {
    const PlistValue request = connectRequest(5, c.port);
    EXPECT_EQ(*request.find("PortNumber")->integer(), c.wire);
    EXPECT_EQ(*request.find("DeviceID")->integer(), 5);
    EXPECT_EQ(*request.find("MessageType")->string(), "Connect");
    EXPECT_EQ(*request.find("ProgName")->string(), "VelmoraConnect");
    EXPECT_EQ(*request.find("ClientVersionString")->string(), "1.0");
    EXPECT_EQ(*request.find("kLibUSBMuxVersion")->integer(), 3);
  }
}

// Builds a Properties dictionary. An empty argument leaves its key out altogether, and a value may
// have any type, so the tests can make both incomplete and mistyped entries.
PlistValue props(std::optional<PlistValue> id, std::optional<PlistValue> serial,
                 std::optional<PlistValue> product) {
  PlistDict d;
  if (id) d.push_back({"DeviceID", *id});
  if (serial) d.push_back({"SerialNumber", *serial});
  if (product) d.push_back({"ProductID", *product});
  return PlistValue{std::move(d)};
}

TEST(UsbmuxProtocol, ListenEvents) {
  // text7 has the same digits as i7 but is a string; the decoder must reject it rather than
  // convert it.
  const PlistValue i7{int64_t{7}}, text7{std::string("7")}, serial{std::string("S")},
      product{int64_t{4776}};
  auto attached = [](PlistValue properties) {
    return PlistValue{PlistDict{{"MessageType", PlistValue{std::string("Attached")}},
                                {"Properties", std::move(properties)}}};
  };
  struct Case {
    const char* name;
    PlistValue message;
    int expected;  // 0 attached, 1 detached, 2 other
  } const cases[] = {
      {"complete", attached(props(i7, serial, product)), 0},
      {"no serial", attached(props(i7, std::nullopt, product)), 2},
      {"text id", attached(props(text7, serial, product)), 2},
      {"no properties", PlistValue{PlistDict{{"MessageType", PlistValue{std::string("Attached")}}}},
       2},
      {"detached",
       PlistValue{
           PlistDict{{"MessageType", PlistValue{std::string("Detached")}}, {"DeviceID", i7}}},
       1},
      {"detached text id",
       PlistValue{
           PlistDict{{"MessageType", PlistValue{std::string("Detached")}}, {"DeviceID", text7}}},
       2},
      {"no type", PlistValue{PlistDict{{"DeviceID", i7}}}, 2},
      {"paired", PlistValue{PlistDict{{"MessageType", PlistValue{std::string("Paired")}}}}, 2},
  };
  for (const auto& c : cases) {
    const ListenEvent e = decodeListenEvent(c.message);
    // The expected number is the index of the alternative in the ListenEvent variant, so changing
    // the order of its alternatives means changing this table.
    EXPECT_EQ(static_cast<int>(e.index()), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(std::get<Attached>(e).device, (USBDevice{7, "S", 4776}));
    }
    if (c.expected == 1) {
      EXPECT_EQ(std::get<Detached>(e).deviceID, 7);
    }
  }
}

TEST(UsbmuxProtocol, DeviceListSkipsIncompleteEntries) {
  // Wraps the properties the way a DeviceList element carries them, one level below the entry.
  auto entry = [](PlistValue p) { return PlistValue{PlistDict{{"Properties", std::move(p)}}}; };
  const PlistValue message{PlistDict{
      {"DeviceList", PlistValue{PlistArray{
                         entry(props(PlistValue{int64_t{1}}, PlistValue{std::string("A")},
                                     PlistValue{int64_t{2}})),
                         entry(props(PlistValue{int64_t{3}}, std::nullopt, PlistValue{int64_t{4}})),
                         PlistValue{int64_t{5}},
                         entry(props(PlistValue{int64_t{6}}, PlistValue{std::string("B")},
                                     PlistValue{int64_t{7}})),
                     }}}}};
  // Of four entries, the second lacks a serial number and the third is a bare integer. Both are
  // dropped without spoiling the rest, and the order is kept.
  EXPECT_EQ(devicesFromList(message), (std::vector<USBDevice>{{1, "A", 2}, {6, "B", 7}}));
  // A reply without a DeviceList key counts as an empty list.
  EXPECT_TRUE(devicesFromList(PlistValue{PlistDict{}}).empty());
}

TEST(UsbmuxProtocol, MessageCarriesItsOwnLength) {
  const auto bytes = encodeMessage(listenRequest(), 9);
  // Guards the fixed 16-byte span below, which must not be formed over a shorter buffer.
  ASSERT_GT(bytes.size(), headerBytes);
  const Header h = decodeHeader(std::span<const uint8_t, 16>(bytes.data(), 16));
  // The header's length must equal the full size of the encoded message, because a reader uses it
  // to find where the next one begins.
  EXPECT_EQ(h.length, bytes.size());
  EXPECT_EQ(h.tag, 9u);
  auto payload = decodePayload(std::span(bytes).subspan(headerBytes));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload->find("MessageType")->string(), "Listen");
  // These 20 bytes are the binary header and the first 4 payload bytes, which do not form a
  // property list, so decoding must give nothing.
  EXPECT_FALSE(decodePayload(std::span(bytes).subspan(0, 20)).has_value());
}

}  // namespace
}  // namespace velmora::usbmux
