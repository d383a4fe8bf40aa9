/*
 * Plain value types for the model's state, compared by content; the install status holds one of
 * its alternatives at a time.
 */
#pragma once
// The model's enumerations that the menu shows.
#include <string>
#include <variant>

namespace velmora {

enum class TransportMode { usb, usbMux, awdl, awdlMux, hotspot };

enum class WiFiLinkKind { none, regular, hotspot };

struct HelperInstallStatus {
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  // Without this initializer the variant would start as its first alternative, Error, with an
  // empty text.
  std::variant<Error, Checking, Ready, Missing> value = Checking{};
  bool operator==(const HelperInstallStatus&) const = default;
};

}  // namespace velmora
