/*
 * Turns one round's probe results into a verdict and a log line. The verdict works inward from the
 * capture probe: if that passes, just the channels matter; if it fails, the SOCKS, DNS and channel
 * results narrow down where. The log line uses the same evidence and adds the first status line
 * received, shortened by capText().
 */
#include "app/health/StallEvidence.h"

#include "app/health/HTTPProbe.h"

namespace velmora {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. The cast avoids sign extension where char is
// signed.
bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool isAnswering(const MuxChannelProbeResult& result) {
  return std::holds_alternative<MuxChannelProbeResult::Status>(result.outcome) ||
         std::holds_alternative<MuxChannelProbeResult::Alive>(result.outcome);
}

std::string summary(const MuxChannelProbeResult& result) {
  // Built by appending: chains of operator+ trip a false -Wrestrict in g++ 12.
  std::string n = "T";
  // Channels count from 0 but print from 1, so channel 0 is T1.
  n += std::to_string(result.channel + 1);
  // elapsed is in seconds and the fraction is cut, not rounded: 0.0129 prints as 12ms.
  std::string ms = std::to_string(static_cast<std::int64_t>(result.elapsed * 1000.0));
  ms += "ms";
  struct Visitor {
    const std::string& n;
    const std::string& ms;
    std::string operator()(const MuxChannelProbeResult::Status&) const { return n + " ok " + ms; }
    std::string operator()(const MuxChannelProbeResult::Alive& a) const {
      return n + " alive(synack=" + std::string(name(a.status)) + ", no status line) " + ms;
    }
    std::string operator()(const MuxChannelProbeResult::Timeout&) const {
      return n + " TIMEOUT " + ms;
    }
    std::string operator()(const MuxChannelProbeResult::Reset&) const { return n + " RESET " + ms; }
    std::string operator()(const MuxChannelProbeResult::NotReady&) const {
      return n + " NOT-READY";
    }
  };
  return std::visit(Visitor{n, ms}, result.outcome);
}

std::string capText(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Indexing is in range because the text is longer than maxBytes here. With "aé" (3 bytes) and a
  // limit of 2, byte 2 is a continuation, so cut drops to 1 and the result is "a…". The ellipsis
  // comes on top of the limit.
  std::size_t cut = maxBytes;
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  return text.substr(0, cut) + "\u2026";
}

StallVerdict StallEvidence::verdict() const {
  std::size_t total = 0;
  std::size_t answering = 0;
  if (channels) {
    total = channels->size();
    for (const auto& r : *channels) answering += isAnswering(r) ? 1 : 0;
  }
  if (capture.isOk()) {
    // With no channel results both counts are 0, so a passing capture probe alone is healthy.
    return answering < total ? StallVerdict::channelPoolDegraded : StallVerdict::healthy;
  }
  if (!socks) return StallVerdict::undetermined;
  if (socks->isOk()) {
    return dns && !dns->isOk() ? StallVerdict::macDNSProxy : StallVerdict::macCapturePath;
  }
  // failure() is non-null here, since the isOk() case has already returned.
  if (socks->failure()->stage == HTTPProbe::stageConnectLocal) {
    return StallVerdict::macSocksListener;
  }
  // Must precede the next two tests: with no channels, answering is 0 and equals total, so both
  // would match.
  if (total == 0) return StallVerdict::beyondMacApp;
  if (answering == 0) return StallVerdict::linkOrPhoneProcess;
  if (answering == total) return StallVerdict::phoneCellularEgress;
  return StallVerdict::linkPartial;
}

std::string StallEvidence::summary() const {
  std::string text = "A " + capture.summary();
  if (socks) text += " | B " + socks->summary();
  if (dns) text += " | DNS " + dns->summary();
  std::optional<std::string> phoneLine;
  if (!channels) {
    text += " | C n/a";
  } else if (channels->empty()) {
    text += " | C no channels";
  } else {
    text += " | C ";
    bool first = true;
    for (const auto& r : *channels) {
      if (!first) text += ", ";
      first = false;
      text += velmora::summary(r);
      const auto* status = std::get_if<MuxChannelProbeResult::Status>(&r.outcome);
      if (status && !phoneLine) phoneLine = status->line;
    }
  }
  if (phoneLine) text += " | phone: " + capText(*phoneLine, maxPhoneLineBytes);
  return text;
}

}  // namespace velmora
