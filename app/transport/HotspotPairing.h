#pragma once
// The hotspot pairing code: the 16-byte token a dial-in must present first, its
// stored form, the addresses of this machine offered to the phone, and the code's
// text "velmora-hotspot:1;t=PORT;u=PORT;k=TOKEN;a=ADDR,...". Free functions, any thread.
// The token and the text are secrets: never log them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class UserDefaults;

namespace HotspotPairing {

inline constexpr size_t tokenBytes = 16;
inline constexpr const char* tokenKey = "HotspotPairingToken";

using Token = std::vector<uint8_t>;

// 16 bytes from the system's secure random source.
Token makeToken();
// The stored token when it is exactly 16 bytes long.
std::optional<Token> loadToken(const UserDefaults& defaults);
// The stored token, or a new one that is stored first.
Token loadOrMakeToken(UserDefaults& defaults);

// (interface name, numeric address) pairs in the system's order -> at most `max`
// addresses: global IPv6, then private IPv4, then link-local IPv6, without repeats.
std::vector<std::string> selectAddresses(
    const std::vector<std::pair<std::string, std::string>>& pairs, int max);
bool isPrivateIPv4(std::string_view text);
std::string payload(uint16_t tcpPort, uint16_t udpPort, const Token& token,
                    const std::vector<std::string>& addresses);

// This machine's interface addresses as (name, numeric text) pairs.
std::vector<std::pair<std::string, std::string>> interfaceAddresses();

// Equal length and bytes, in time that does not depend on where they differ.
bool tokensEqual(const uint8_t* a, size_t aBytes, const uint8_t* b, size_t bBytes);

}  // namespace HotspotPairing
}  // namespace velmora
