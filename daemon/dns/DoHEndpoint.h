#pragma once
// Where DNS-over-HTTPS requests go: the configured URL names the resolver by an
// address literal, and its certificate must be valid for a separate host name.
// Requests ask for https://<certHost>:<port>/<path> with the name pinned to the
// address, so the TLS library checks the name and no lookup ever happens.
#include <optional>
#include <string>

namespace velmora {

struct DoHEndpoint {
  std::string requestURL;    // https://<certHost>:<port><path>[?<query>]
  std::string resolveEntry;  // <certHost>:<port>:<address> for the pinned lookup

  // None unless `dohURL` is an https URL whose host is an IPv4 or IPv6 address
  // literal and `certHost` is a plain DNS host name.
  static std::optional<DoHEndpoint> make(const std::string& dohURL, const std::string& certHost);
};

}  // namespace velmora
