#pragma once
// StallVerdict: which segment of the traffic path a probe round found failing. Raw
// values 0 and 1 are no stall; 2 to 9 open or continue one.
#include <cstdint>
#include <string_view>

namespace velmora {

enum class StallVerdict : std::uint8_t {
  healthy = 0,
  channelPoolDegraded = 1,
  macDNSProxy = 2,
  macCapturePath = 3,
  macSocksListener = 4,
  phoneCellularEgress = 5,
  linkOrPhoneProcess = 6,
  linkPartial = 7,
  beyondMacApp = 8,
  undetermined = 9,
};

// The verdict's log text ("healthy", "LINK or IPHONE process — no mux channel answers", ...).
std::string_view summary(StallVerdict verdict);

// Raw value 2 or more.
inline bool isStall(StallVerdict verdict) {
  return static_cast<std::uint8_t>(verdict) >= 2;
}

}  // namespace velmora
