#pragma once
// StallEvidence: what one watchdog round found (capture probe, optional SOCKS and DNS
// proxy probes, the channel probe's results) with the verdict rule and the one-line
// evidence text of the log.
#include <optional>
#include <string>
#include <vector>

#include "app/health/ProbeOutcome.h"
#include "app/health/StallVerdict.h"
#include "app/mux/MuxChannelProbeResult.h"

namespace velmora {

struct StallEvidence {
  // The phone's status line is text from the peer: the summary keeps this much of it.
  static constexpr std::size_t maxPhoneLineBytes = 160;

  ProbeOutcome capture;
  std::optional<ProbeOutcome> socks;
  std::optional<ProbeOutcome> dns;
  // Nothing when the transport has no mux forwarder.
  std::optional<std::vector<MuxChannelProbeResult>> channels;

  StallVerdict verdict() const;
  // "A ok 40ms | B ... | DNS ... | C T1 ok 12ms, T2 TIMEOUT 6000ms | phone: QX-PROBE ...".
  std::string summary() const;

  bool operator==(const StallEvidence&) const = default;
};

// "T1 ok 12ms", "T2 alive(synack=hostUnreachable, no status line) 8ms", "T3 NOT-READY".
std::string summary(const MuxChannelProbeResult& result);

// Whether the phone answered on that channel (a status line or any SYN_ACK).
bool isAnswering(const MuxChannelProbeResult& result);

// At most `maxBytes` of `text`, cut at a character boundary, "…" added when cut.
std::string capText(const std::string& text, std::size_t maxBytes);

}  // namespace velmora
