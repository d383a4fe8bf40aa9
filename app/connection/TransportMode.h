#pragma once
// The transport of a connection, and the two states the menu shows beside it.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class TransportMode { usb, usbMux, awdl, awdlMux, hotspot };

// "usb", "usbMux", "awdl", "awdlMux", "hotspot": log lines print a mode this way.
std::string_view rawValue(TransportMode mode);
// Exactly the five raw values, case-sensitive; nothing for any other text.
std::optional<TransportMode> transportModeFrom(std::string_view text);

// This computer's Wi-Fi link; log lines print it by case name.
enum class WiFiLinkKind { none, regular, hotspot };
std::string_view caseName(WiFiLinkKind kind);

// A status the menu can show; the model only ever assigns checking and ready.
struct HelperInstallStatus {
  enum class Kind { error, checking, ready, missing };
  Kind kind = Kind::checking;
  std::string text;  // error only

  static HelperInstallStatus error(std::string text) { return {Kind::error, std::move(text)}; }
  static HelperInstallStatus checking() { return {Kind::checking, {}}; }
  static HelperInstallStatus ready() { return {Kind::ready, {}}; }
  static HelperInstallStatus missing() { return {Kind::missing, {}}; }
  bool operator==(const HelperInstallStatus& other) const {
    return kind == other.kind && (kind != Kind::error || text == other.text);
  }
};

}  // namespace velmora
