#pragma once
// The captive-portal check host: the one web host that every health probe asks for
// (the watchdog's capture and SOCKS probes, the DNS probe's random names, the
// diagnostics). A process-wide setting, checked once when it is set, so that what
// reaches the Host header and the SOCKS5 request is always a plain name or address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct CaptivePortalHost {
  static constexpr const char* defaultHost = "network-test.debian.org";
  static constexpr std::uint16_t defaultPort = 80;
  static constexpr std::size_t maxNameBytes = 253;

  // A DNS name (labels of letters, digits, '-' and '_', 1 to 63 bytes each, at most
  // 253 bytes in all) or an IPv4 literal.
  std::string host = defaultHost;
  // Port 80 in use; tests point the probes at a server of their own.
  std::uint16_t port = defaultPort;

  // `host` alone for port 80, else "host:port": the Host header and the probe URL.
  std::string authority() const;

  // Nothing when `host` is neither a valid DNS name nor an IPv4 literal, or port is 0.
  static std::optional<CaptivePortalHost> make(std::string_view host,
                                               std::uint16_t port = defaultPort);
  static bool isValidHost(std::string_view host);

  // The current setting; safe from any thread.
  static CaptivePortalHost current();
  // Replaces the setting; false (and no change) when `value` is not valid.
  static bool set(const CaptivePortalHost& value);

  friend bool operator==(const CaptivePortalHost&, const CaptivePortalHost&) = default;
};

// The request path every health probe asks for.
inline constexpr const char* captivePortalPath = "/hotspot-detect.html";

}  // namespace velmora
