/*
 * Maps both enums to the fixed words used in text, and transport modes back again. Both directions
 * for a mode read the one table, so a name that rawValue() prints for a listed mode is accepted by
 * transportModeFrom().
 */
#include "app/connection/TransportMode.h"

#include <array>
#include <utility>

namespace velmora {
namespace {

constexpr std::array<std::pair<TransportMode, std::string_view>, 5> modeNames{{
    {TransportMode::usb, "usb"},
    {TransportMode::usbMux, "usbMux"},
    {TransportMode::awdl, "awdl"},
    {TransportMode::awdlMux, "awdlMux"},
    {TransportMode::hotspot, "hotspot"},
}};

}  // namespace

std::string_view rawValue(TransportMode mode) {
  for (const auto& [m, name] : modeNames) {
    if (m == mode) return name;
  }
  // Reached only for a value that is not in the table, such as a new enumerator without a row.
  return "usbMux";
}

std::optional<TransportMode> transportModeFrom(std::string_view text) {
  for (const auto& [m, name] : modeNames) {
    if (name == text) return m;
  }
  return std::nullopt;
}

std::string_view caseName(WiFiLinkKind kind) {
  switch (kind) {
    case WiFiLinkKind::none:
      return "none";
    case WiFiLinkKind::regular:
      return "regular";
    case WiFiLinkKind::hotspot:
      return "hotspot";
  }
  return "none";
}

}  // namespace velmora
