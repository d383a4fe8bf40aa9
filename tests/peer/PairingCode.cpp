/*
 * Parses the pairing text strictly where the connection depends on it: ports through parsePort(),
 * the token through decodeBase64Url(). One bad value rejects the whole code, while fields with
 * unknown keys are skipped.
 */
#include "tests/peer/PairingCode.h"

#include <charconv>

namespace velmora::testpeer {

namespace {
std::optional<std::uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Requiring the whole text to be consumed rejects "80x"; the wider unsigned lets 70000 parse and
  // then fail the range check.
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<Bytes> decodeBase64Url(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written. In "AAEC", E is 4: ten bits are held, 4 >> 2 writes
      // 1, and two zero bits stay for C, which writes 2.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::optional<PairingCode> parsePairingCode(std::string_view text) {
  constexpr std::string_view prefix = "velmora-hotspot:1;";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  PairingCode code;
  bool haveT = false, haveU = false, haveK = false;
  while (!text.empty()) {
    const auto semi = text.find(';');
    const std::string_view field = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    const auto eq = field.find('=');
    // An empty field between two semicolons fails here too; a single trailing semicolon does not,
    // since the loop has ended.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq), val = field.substr(eq + 1);
    if (key == "t" || key == "u") {
      const auto port = parsePort(val);
      if (!port) return std::nullopt;
      (key == "t" ? code.tcpPort : code.udpPort) = *port;
      (key == "t" ? haveT : haveU) = true;
    } else if (key == "k") {
      auto token = decodeBase64Url(val);
      if (!token || token->size() != 16) return std::nullopt;
      code.token = std::move(*token);
      haveK = true;
    } else if (key == "a") {
      for (std::string_view rest = val; !rest.empty();) {
        const auto comma = rest.find(',');
        // A comma at position 0 marks an empty entry, which is skipped.
        if (comma != 0) code.addresses.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
  }
  // Addresses are optional.
  if (!haveT || !haveU || !haveK) return std::nullopt;
  return code;
}

}  // namespace velmora::testpeer
