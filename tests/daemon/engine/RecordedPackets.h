#pragma once
// Packets recorded from a Linux 6.x TUN device while a client on 10.255.0.1
// talked to 192.0.2.1:80 through the NAT, with the listener on 10.255.0.1:40001
// (0x9c41). The client's payload was 'A' bytes, which the recordings leave out.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::testing {

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A recorded frame: headers as recorded, then `payloadBytes` of 'A'.
inline std::vector<uint8_t> recorded(const std::string& headersHex, size_t payloadBytes) {
  auto f = fromHex(headersHex);
  f.insert(f.end(), payloadBytes, 'A');
  return f;
}

struct Recording {
  const char* name;
  const char* headersHex;
  size_t payloadBytes;
  size_t vnetBytes;
};

// Plain frames carry complete checksums; frames with the virtio-net header
// (NEEDS_CSUM) carry the pseudo-header sum for the kernel to finish.
inline const Recording clientSynPlain{
    "client SYN, plain",
    "4500003cd7524000400696680aff0001c0000201895000508b870c3200000000"
    "a002faf082ca0000020405b40402080a9ddf3e07000000000103030a",
    0, 0};
inline const Recording clientDataPlain{
    "client data segment, plain",
    "450005dcd7544000400690c60aff0001c0000201895000508b870c33ca512d2d"
    "8010003f990f00000101080a9ddf3e08e5e8a38e",
    1448, 0};
// The two segments that followed it, the second one ending a write (PSH).
inline const Recording clientData2Plain{
    "client second data segment, plain",
    "450005dcd7554000400690c50aff0001c0000201895000508b8711dbca512d2d"
    "8010003f936700000101080a9ddf3e08e5e8a38e",
    1448, 0};
inline const Recording clientData3Plain{
    "client last data segment with PSH, plain",
    "4500009cd7564000400696040aff0001c0000201895000508b871783ca512d2d"
    "8018003fde4200000101080a9ddf3e08e5e8a38e",
    104, 0};
inline const Recording listenerSynAckPlain{
    "listener SYN-ACK, plain",
    "4500003c0000400040066dbb0aff0001c00002019c410400ca512d2c8b870c33"
    "a012fe88e78a0000020405b40402080ae5e8a38e9ddf3e070103030a",
    0, 0};
inline const Recording clientSynVnet{
    "client SYN, offload",
    "010000000000140010004500003caf5140004006be690aff0001c00002019cf4"
    "00501f2cc6fa00000000a002faf0cd2f0000020405b40402080a117ce9680000"
    "00000103030a",
    0, 10};
inline const Recording clientGsoVnet{
    "client 3000-byte segment for the kernel to split, offload",
    "01013400a8051400100045000becaf5340004006b2b70aff0001c00002019cf4"
    "00501f2cc6fbc0b8e0dd8018003fd8df00000101080a117ce968e5e87b4f",
    3000, 10};
inline const Recording listenerAckVnet{
    "listener ACK, offload",
    "010000000000140010004500003451df400040061be40aff0001c00002019c41"
    "0400c0b8e0dd1f2cd2b380100046cd2700000101080ae5e87b4f117ce968",
    0, 10};

}  // namespace velmora::engine::testing
