#pragma once
// Reads a hotspot pairing code as the phone does after scanning it:
// velmora-hotspot:1;t=PORT;u=PORT;k=TOKEN;a=ADDR,ADDR (TOKEN: base64url, no padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mux/Bytes.h"

namespace velmora::testpeer {

struct PairingCode {
  std::uint16_t tcpPort = 0;
  std::uint16_t udpPort = 0;
  Bytes token;
  std::vector<std::string> addresses;
};

// Nothing when the text is not a version-1 code with both ports and a token.
std::optional<PairingCode> parsePairingCode(std::string_view text);

// RFC 4648 section 5 without padding; nothing on a character outside the alphabet.
std::optional<Bytes> decodeBase64Url(std::string_view text);

}  // namespace velmora::testpeer
