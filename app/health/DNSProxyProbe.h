#pragma once
// The DNS proxy probe: one A query for a fresh random name under the captive-portal
// check host, sent to the daemon's DNS proxy on 127.0.0.1 ports 53 and 15353 at once;
// the first reply that answers this query decides. SERVFAIL means the proxy runs but
// its DNS-over-HTTPS upstream fails; any other answer is a success.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/health/ProbeOutcome.h"
#include "platform/SerialQueue.h"

namespace velmora {

struct DNSProbeOptions {
  // Where the daemon's proxy may listen, in the order the queries go out.
  std::vector<std::uint16_t> ports = {53, 15353};
  // The parent of the random names; empty = the captive-portal check host.
  std::string domain;
};

inline constexpr const char* dnsProbeStage = "dns-proxy";

// `completion` runs once, on `queue` (a serial queue), with ok or FAIL dns-proxy.
void probeDNSProxy(std::shared_ptr<SerialQueue> queue, double timeoutSeconds,
                   std::function<void(ProbeOutcome outcome)> completion,
                   DNSProbeOptions options = {});

// A query for the A record of `name` with recursion desired; nothing when a label is
// longer than 63 bytes or the encoded name longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> makeDNSQuery(std::uint16_t id, const std::string& name);

// The response code (0 to 15) of a reply to query `id`; nothing when the datagram is
// shorter than a header, carries another id or is not a response.
std::optional<std::uint8_t> dnsReplyCode(const std::vector<std::uint8_t>& reply, std::uint16_t id);

}  // namespace velmora
