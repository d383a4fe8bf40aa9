#pragma once
// MenuBarView: what each row of the tray panel shows, decided afresh from the
// values on every evaluation. Pure functions; the widgets only draw the result.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/ui/view/MenuBarValues.h"

namespace velmora {

// The colours the panel names; the widgets map them to the desktop's palette.
enum class ViewColour {
  primary,
  green,
  orange,
  red,
  blue,
  secondary,
  tertiary,
  dimGray,
  gray,
  accent
};

struct ViewSymbol {
  std::string name;  // the picture's key, for example "iphone.slash"
  ViewColour colour = ViewColour::secondary;
  bool operator==(const ViewSymbol&) const = default;
};

struct StatusPill {
  std::string text;
  ViewColour colour = ViewColour::secondary;
  bool operator==(const StatusPill&) const = default;
};

// The USB and peer-to-peer cards.
struct DeviceCard {
  ViewSymbol icon;
  std::string title;
  std::string subtitle;
  ViewColour dot = ViewColour::dimGray;
  bool operator==(const DeviceCard&) const = default;
};

struct HotspotCard {
  // Exactly one of the three blocks.
  struct Connected {
    std::string label;
    ViewSymbol symbol;
    bool operator==(const Connected&) const = default;
  };
  struct PairingCode {
    std::string code;  // drawn as a QR image, also what "Copy code" copies
    std::string instructions;
    std::string copyTitle;
    std::string newCodeTitle;
    std::string newCodeHelp;
    bool operator==(const PairingCode&) const = default;
  };
  struct Instructions {
    std::string text;
    bool operator==(const Instructions&) const = default;
  };
  std::variant<Connected, PairingCode, Instructions> block;
  std::optional<std::string> hint;
  bool operator==(const HotspotCard&) const = default;
};

struct ConnectButton {
  ViewSymbol icon;
  std::string title;
  bool enabled = false;
  ViewColour tint = ViewColour::accent;
  bool operator==(const ConnectButton&) const = default;
};

struct StatisticsRow {
  std::string active;
  std::string total;
  std::string traffic;
  bool operator==(const StatisticsRow&) const = default;
};

// One evaluation of the panel, top to bottom. Rows that are always there (header
// title, dividers, footer, "Show Log Files", quit) carry no values.
struct MenuBarContent {
  StatusPill status;
  bool showPicker = false;
  TransportMode pickerValue = TransportMode::usbMux;
  std::variant<DeviceCard, HotspotCard> card;
  bool showNoNetworkCard = false;
  ConnectButton connectButton;
  bool showWaitingCard = false;
  std::optional<StatisticsRow> statistics;
  std::optional<std::string> errorMessage;
  bool operator==(const MenuBarContent&) const = default;
};

// The picker's options, in menu order.
struct TransportOption {
  const char* title;
  TransportMode mode;
};
inline constexpr TransportOption transportOptions[] = {
    {"USB", TransportMode::usbMux},
    {"Wi-Fi (peer-to-peer)", TransportMode::awdl},
    {"iPhone Hotspot", TransportMode::hotspot},
};

struct MenuBarView {
  static bool isConnected(const MenuBarValues& v);
  static StatusPill statusInfo(const MenuBarValues& v);
  static bool canConnect(const MenuBarValues& v);
  static std::string connectButtonIcon(const MenuBarValues& v);
  static std::string connectButtonTitle(const MenuBarValues& v);
  static std::optional<std::string> hotspotHint(const MenuBarValues& v);
  static std::optional<std::string> errorMessage(const MenuBarValues& v);
  // The tray icon's picture: "paperplane.fill" or "paperplane".
  static std::string trayLabelSymbol(const MenuBarValues& v);

  static MenuBarContent content(const MenuBarValues& v);
};

// The byte count in 1024-based units: "Zero KB", "1 byte", "512 bytes", "1 KB",
// "1 MB", "1.5 GB", ...
std::string formatByteCount(std::int64_t bytes);

}  // namespace velmora
