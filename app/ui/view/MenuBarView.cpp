/*
 * Maps one set of menu values to the panel's texts, symbols and flags. content() assembles the
 * result from the smaller decisions, and the transport mode picks which card is built. The
 * connection state rests on isForwarding, transportReady and daemonIsUp: not forwarding reads as
 * off, all three together as connected, and anything between as still connecting.
 * formatByteCount() writes the traffic total for the statistics row.
 */
#include "app/ui/view/MenuBarView.h"

#include <cmath>

namespace velmora {
namespace {

bool isUsb(TransportMode mode) {
  return mode == TransportMode::usb || mode == TransportMode::usbMux;
}
bool isPeerToPeer(TransportMode mode) {
  return mode == TransportMode::awdl || mode == TransportMode::awdlMux;
}

DeviceCard usbCard(const MenuBarValues& v) {
  if (v.device)
    return {{"iphone", ViewColour::blue}, "iPhone Connected", "USB", ViewColour::green};
  return {{"iphone.slash", ViewColour::secondary},
          "No Device",
          "Connect via USB cable",
          ViewColour::dimGray};
}

DeviceCard peerToPeerCard(const MenuBarValues& v) {
  if (v.awdlPeerFound) {
    return {{"iphone.radiowaves.left.and.right", ViewColour::blue},
            "iPhone Found",
            "Wi-Fi P2P",
            ViewColour::green};
  }
  return {{"iphone.slash", ViewColour::secondary},
          "Searching\u2026",
          "Open Velmora on iPhone",
          ViewColour::dimGray};
}

HotspotCard hotspotCard(const MenuBarValues& v) {
  HotspotCard card;
  // The order matters: once the transport is ready, a code that is still set is no longer shown,
  // and a code is ignored while not forwarding.
  if (v.isForwarding && v.transportReady) {
    card.block = HotspotCard::Connected{"iPhone connected over Personal Hotspot",
                                        {"personalhotspot", ViewColour::primary}};
  } else if (v.isForwarding && v.hotspotCode) {
    card.block = HotspotCard::PairingCode{
        *v.hotspotCode,
        "In Skiffline on your iPhone, open the Quayline tab, tap Scan pairing code, and point the "
        "camera here. Scanned this code before? Just tap Start Quayline in Skiffline.",
        "Copy code", "New code",
        "Replace the pairing code. An iPhone paired with the old one has to scan again."};
  } else if (v.isForwarding) {
    card.block = HotspotCard::Instructions{
        "Join your iPhone's Personal Hotspot from this computer. The pairing code appears here "
        "once it's on."};
  } else {
    card.block = HotspotCard::Instructions{
        "Turn on Personal Hotspot on your iPhone, join it from this computer, then click "
        "Connect."};
  }
  // The hint is worked out apart from the block, so a pairing code can appear together with advice
  // about the Wi-Fi link.
  card.hint = MenuBarView::hotspotHint(v);
  return card;
}

// "1234567" -> "1,234,567".
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: in "1234567" at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps "123"
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

bool MenuBarView::isConnected(const MenuBarValues& v) {
  return v.isForwarding && v.transportReady && v.daemonIsUp;
}

StatusPill MenuBarView::statusInfo(const MenuBarValues& v) {
  if (isConnected(v)) return {"ON", ViewColour::green};
  if (!v.isForwarding) return {"OFF", ViewColour::secondary};
  return {"\u2026", ViewColour::orange};
}

bool MenuBarView::canConnect(const MenuBarValues& v) {
  // The same button disconnects, so it stays enabled while forwarding even if the device has gone
  // or the helper is no longer ready.
  if (v.isForwarding) return true;
  switch (v.transportMode) {
    case TransportMode::usb:
    case TransportMode::usbMux:
      return v.device.has_value();
    case TransportMode::awdl:
      // Only this mode waits for the helper; awdlMux, the other peer-to-peer mode, does not.
      return v.helperState.kind == HelperInstallStatus::Kind::ready;
    case TransportMode::awdlMux:
    case TransportMode::hotspot:
      return true;
  }
  return false;
}

std::string MenuBarView::connectButtonIcon(const MenuBarValues& v) {
  if (isConnected(v)) return "stop.fill";
  if (!v.isForwarding) return "play.fill";
  return "hourglass";
}

std::string MenuBarView::connectButtonTitle(const MenuBarValues& v) {
  if (isConnected(v)) return "Disconnect";
  if (!v.isForwarding) return "Connect";
  if (!v.connectCountdown) return "Connecting\u2026";
  return "Connecting\u2026 " + std::to_string(*v.connectCountdown) + "s";
}

std::optional<std::string> MenuBarView::hotspotHint(const MenuBarValues& v) {
  if (v.isForwarding && v.transportReady) return std::nullopt;
  switch (v.wifiLink) {
    case WiFiLinkKind::none:
      return "This computer is not on Wi-Fi. Turn on Personal Hotspot on your iPhone and join it "
             "from the desktop's network settings.";
    case WiFiLinkKind::regular:
      return "This computer is not on your iPhone's Personal Hotspot. Join it from the desktop's "
             "network settings. If the iPhone is on this same Wi-Fi network, pairing works here "
             "as well.";
    case WiFiLinkKind::hotspot:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> MenuBarView::errorMessage(const MenuBarValues& v) {
  // The model's error hides the daemon's when both are set.
  if (v.error) return v.error;
  return v.daemonLastError;
}

std::string MenuBarView::trayLabelSymbol(const MenuBarValues& v) {
  // daemonIsUp is not asked here, so the filled plane can show while the pill still reads "…".
  return v.isForwarding && v.transportReady ? "paperplane.fill" : "paperplane";
}

MenuBarContent MenuBarView::content(const MenuBarValues& v) {
  MenuBarContent c;
  c.status = statusInfo(v);
  c.showPicker = !v.isForwarding;
  c.pickerValue = v.transportMode;
  if (isUsb(v.transportMode)) {
    c.card = usbCard(v);
  } else if (isPeerToPeer(v.transportMode)) {
    c.card = peerToPeerCard(v);
    c.showNoNetworkCard = !v.hasActiveNetwork;
  } else {
    c.card = hotspotCard(v);
  }
  c.connectButton.icon = ViewSymbol{connectButtonIcon(v), ViewColour::primary};
  c.connectButton.title = connectButtonTitle(v);
  c.connectButton.enabled = canConnect(v);
  c.connectButton.tint = v.isForwarding ? ViewColour::gray : ViewColour::accent;
  // This card and the statistics never show together, and neither shows when the transport is
  // ready but the daemon is down.
  c.showWaitingCard = v.isForwarding && !v.transportReady;
  if (isConnected(v)) {
    c.statistics = StatisticsRow{std::to_string(v.activeConnections),
                                 std::to_string(v.totalConnections), formatByteCount(v.totalBytes)};
  }
  c.errorMessage = errorMessage(v);
  return c;
}

std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const bool negative = bytes < 0;
  // Negating the smallest int64 directly would overflow, so one is added before the negation and
  // again after it, in unsigned: -2^63 gives the magnitude 2^63 and the text "-8 EB".
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  if (magnitude < 1024) {
    return sign + grouped(magnitude) + (magnitude == 1 ? " byte" : " bytes");
  }
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Whole kilobytes; one decimal for megabytes; two from gigabytes on.
  static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(magnitude) / 1024.0;
  std::size_t unit = 0;
  // Stops at the first unit whose rounded value is below 1024, or at EB, the last. 1,048,064 bytes
  // is 1023.5 KB, which rounds to 1024, so it moves on and reads "1 MB".
  while (unit + 1 < std::size(units)) {
    // A value that would round up to 1024 of this unit is shown in the next one.
    const double scale = std::pow(10.0, decimals[unit]);
    if (std::round(value * scale) / scale < 1024.0) break;
    value /= 1024.0;
    ++unit;
  }
  const double scale = std::pow(10.0, decimals[unit]);
  // Rounds once, to a whole number of the smallest decimal shown, then splits it: 1.05 GB gives
  // 105, so 1 and a remainder of 5.
  const auto scaled = static_cast<std::uint64_t>(std::llround(value * scale));
  const auto scaleInt = static_cast<std::uint64_t>(scale);
  std::string text = grouped(scaled / scaleInt);
  std::string fraction;
  if (decimals[unit] > 0) {
    fraction = std::to_string(scaled % scaleInt);
    // to_string drops leading zeros, so the remainder 5 is padded to "05"; without this 1.05 GB
    // would read "1.5 GB". The remainder is below scaleInt, so the pad length cannot go negative.
    fraction.insert(0, static_cast<std::size_t>(decimals[unit]) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  if (!fraction.empty()) text += "." + fraction;
  return sign + text + " " + units[unit];
}

}  // namespace velmora
