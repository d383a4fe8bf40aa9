/*
 * Maps a verdict to fixed log wording. The returned views point at string literals, so they stay
 * valid for the whole run and callers may keep them.
 */
#include "app/health/StallVerdict.h"

namespace velmora {

std::string_view summary(StallVerdict verdict) {
  // There is no default case, so a compiler with switch warnings on can point out an enumerator
  // added without a text.
  switch (verdict) {
    case StallVerdict::healthy:
      return "healthy";
    case StallVerdict::channelPoolDegraded:
      return "DEGRADED \u2014 traffic flows but part of the mux channel pool does not answer";
    case StallVerdict::macDNSProxy:
      return "MAC daemon DNS proxy \u2014 SOCKS path works, DNS queries get no answer";
    case StallVerdict::macCapturePath:
      return "MAC capture path (utun/hev) \u2014 SOCKS path and DNS proxy work";
    case StallVerdict::macSocksListener:
      return "MAC app \u2014 local SOCKS listener is not accepting";
    case StallVerdict::phoneCellularEgress:
      return "IPHONE cellular egress \u2014 link and mux server answer, outbound dials fail";
    case StallVerdict::linkOrPhoneProcess:
      return "LINK or IPHONE process \u2014 no mux channel answers";
    case StallVerdict::linkPartial:
      return "LINK partial \u2014 some mux channels dead, flows pinned to them fail";
    case StallVerdict::beyondMacApp:
      return "beyond the Mac app \u2014 SOCKS fails; this transport has no channel probe";
    case StallVerdict::undetermined:
      return "undetermined \u2014 capture probe failed, SOCKS probe not run";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer. Without it
  // the function would end without returning.
  return "undetermined \u2014 capture probe failed, SOCKS probe not run";
}

}  // namespace velmora
