// The panel's rows as a function of the model's values.
#include <gtest/gtest.h>

#include "app/ui/view/MenuBarView.h"

namespace velmora {
namespace {

// Feeds hand-built values to MenuBarView and compares the texts, colours, symbols and cards that
// come back, with no widget or event loop involved. The builders stack: connecting() starts from
// idle() and connected() from connecting(), so for one mode the three states differ only in the
// forwarding, ready and daemon flags. The larger tests are tables whose rows pair inputs with
// expected output, and the loop fills a fresh value set for each row, so rows do not depend on
// their order. Expected strings are the wording the user sees, so rewording the panel means
// changing them here too.
const std::string ellipsis = "\u2026";

MenuBarValues idle(TransportMode mode) {
  MenuBarValues v;
  v.transportMode = mode;
  return v;
}

// Leaves the countdown unset, so the button title has no seconds unless a test adds them.
MenuBarValues connecting(TransportMode mode) {
  MenuBarValues v = idle(mode);
  v.isForwarding = true;
  return v;
}

// All three flags are needed: with the daemon flag missing, the pill and the button still say
// connecting.
MenuBarValues connected(TransportMode mode) {
  MenuBarValues v = connecting(mode);
  v.transportReady = true;
  v.daemonIsUp = true;
  return v;
}

TEST(MenuBarView, CanConnectByModeDeviceHelperAndForwarding) {
  const auto ready = HelperInstallStatus::ready();
  const auto checking = HelperInstallStatus::checking();
  const auto missing = HelperInstallStatus::missing();
  const auto failed = HelperInstallStatus::error("no");
  struct Case {
    TransportMode mode;
    bool device;
    HelperInstallStatus helper;
    bool forwarding;
    bool expected;
  };
  // The USB modes need a device, and usbMux accepts one even while the helper is still being
  // checked. Plain awdl needs no device but a ready helper; awdlMux and hotspot wait for neither.
  const Case cases[] = {
      {TransportMode::usbMux, false, ready, false, false},
      {TransportMode::usbMux, true, checking, false, true},
      {TransportMode::usb, false, ready, false, false},
      {TransportMode::usb, true, ready, false, true},
      {TransportMode::awdl, false, checking, false, false},
      {TransportMode::awdl, false, missing, false, false},
      {TransportMode::awdl, false, failed, false, false},
      {TransportMode::awdl, false, ready, false, true},
      {TransportMode::awdlMux, false, checking, false, true},
      {TransportMode::hotspot, false, checking, false, true},
      // While forwarding the button disconnects, whatever else holds.
      {TransportMode::usbMux, false, checking, true, true},
      {TransportMode::usb, false, checking, true, true},
      {TransportMode::awdl, false, missing, true, true},
  };
  for (const auto& c : cases) {
    MenuBarValues v = idle(c.mode);
    // An empty device is enough, as only its presence is asked for.
    if (c.device) v.device = USBDevice{};
    v.helperState = c.helper;
    v.isForwarding = c.forwarding;
    EXPECT_EQ(MenuBarView::canConnect(v), c.expected)
        << "mode " << static_cast<int>(c.mode) << " device " << c.device << " forwarding "
        << c.forwarding;
    // The button must agree with canConnect(), so both routes are checked against the same
    // expectation.
    EXPECT_EQ(MenuBarView::content(v).connectButton.enabled, c.expected);
  }
}

TEST(MenuBarView, StatusPillButtonAndTrayFollowForwardingReadyAndDaemon) {
  struct Case {
    bool forwarding, ready, daemonUp;
    // Absent and zero differ: without a value the title ends at the ellipsis, while 0 still gives
    // " 0s".
    std::optional<std::int64_t> countdown;
    // A plain pointer is fine for the rows that use ellipsis.c_str(), because that string lives as
    // long as the program.
    const char* pill;
    ViewColour pillColour;
    const char* icon;
    std::string title;
    ViewColour tint;
    const char* tray;
    // Not opposites: the waiting card goes as soon as the transport is ready, and the statistics
    // come only once the daemon is up as well. In between, as in the row with 12 seconds left,
    // neither shows.
    bool waiting, statistics;
  };
  const Case cases[] = {
      {false, false, false, std::nullopt, "OFF", ViewColour::secondary, "play.fill", "Connect",
       ViewColour::accent, "paperplane", false, false},
      // The daemon alone does not make a connection.
      {false, false, true, std::nullopt, "OFF", ViewColour::secondary, "play.fill", "Connect",
       ViewColour::accent, "paperplane", false, false},
      {true, false, false, 45, ellipsis.c_str(), ViewColour::orange, "hourglass",
       "Connecting" + ellipsis + " 45s", ViewColour::gray, "paperplane", true, false},
      {true, false, false, std::nullopt, ellipsis.c_str(), ViewColour::orange, "hourglass",
       "Connecting" + ellipsis, ViewColour::gray, "paperplane", true, false},
      {true, false, true, 0, ellipsis.c_str(), ViewColour::orange, "hourglass",
       "Connecting" + ellipsis + " 0s", ViewColour::gray, "paperplane", true, false},
      // Transport ready, daemon not up yet: still connecting, but the tray is filled.
      {true, true, false, 12, ellipsis.c_str(), ViewColour::orange, "hourglass",
       "Connecting" + ellipsis + " 12s", ViewColour::gray, "paperplane.fill", false, false},
      {true, true, false, std::nullopt, ellipsis.c_str(), ViewColour::orange, "hourglass",
       "Connecting" + ellipsis, ViewColour::gray, "paperplane.fill", false, false},
      {true, true, true, std::nullopt, "ON", ViewColour::green, "stop.fill", "Disconnect",
       ViewColour::gray, "paperplane.fill", false, true},
      // A countdown left over does not show once connected.
      {true, true, true, 3, "ON", ViewColour::green, "stop.fill", "Disconnect", ViewColour::gray,
       "paperplane.fill", false, true},
  };
  for (const auto& c : cases) {
    // No device is set. That affects whether the button is enabled, which this test leaves alone,
    // but none of the values compared below.
    MenuBarValues v = idle(TransportMode::usbMux);
    v.isForwarding = c.forwarding;
    v.transportReady = c.ready;
    v.daemonIsUp = c.daemonUp;
    v.connectCountdown = c.countdown;
    const MenuBarContent content = MenuBarView::content(v);
    SCOPED_TRACE(c.title);
    EXPECT_EQ(content.status.text, c.pill);
    EXPECT_EQ(content.status.colour, c.pillColour);
    EXPECT_EQ(content.connectButton.icon.name, c.icon);
    EXPECT_EQ(content.connectButton.title, c.title);
    EXPECT_EQ(content.connectButton.tint, c.tint);
    EXPECT_EQ(MenuBarView::trayLabelSymbol(v), c.tray);
    EXPECT_EQ(content.showWaitingCard, c.waiting);
    EXPECT_EQ(content.statistics.has_value(), c.statistics);
    // The picker depends on forwarding alone, so it needs no column of its own: it goes as soon as
    // a connection is attempted.
    EXPECT_EQ(content.showPicker, !c.forwarding);
  }
}

TEST(MenuBarView, CountdownTitleCountsDownFrom180ForTheHotspot) {
  MenuBarValues v = connecting(TransportMode::hotspot);
  // Three, two and one digits: the number is printed without padding, so 9 gives "9s" and not
  // "09s".
  for (const std::int64_t left : {180, 179, 10, 9, 1}) {
    v.connectCountdown = left;
    EXPECT_EQ(MenuBarView::connectButtonTitle(v), "Connecting\u2026 " + std::to_string(left) + "s");
  }
}

TEST(MenuBarView, ModelErrorWinsOverTheDaemonError) {
  struct Case {
    // Optional strings, so that "no error" and "an error with empty text" stay apart. A test for
    // emptiness in the view would let the daemon's message through in the last row.
    std::optional<std::string> model, daemon, shown;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"Cannot connect to usbmuxd", std::nullopt, "Cannot connect to usbmuxd"},
      {std::nullopt, "tunnel failed", "tunnel failed"},
      {"Cannot connect to usbmuxd", "tunnel failed", "Cannot connect to usbmuxd"},
      // An empty model error is still the model's error.
      {"", "tunnel failed", ""},
  };
  for (const auto& c : cases) {
    MenuBarValues v = idle(TransportMode::usbMux);
    v.error = c.model;
    v.daemonLastError = c.daemon;
    EXPECT_EQ(MenuBarView::content(v).errorMessage, c.shown);
  }
}

TEST(MenuBarView, DeviceCardsByTransportAndPeer) {
  struct Case {
    TransportMode mode;
    // Several rows also set the flag that their mode must ignore: usbMux with a peer found still
    // says "No Device", and awdl with a USB device still says "Searching".
    bool device, peer;
    const char* icon;
    ViewColour iconColour;
    const char* title;
    const char* subtitle;
    ViewColour dot;
  };
  const Case cases[] = {
      {TransportMode::usbMux, false, true, "iphone.slash", ViewColour::secondary, "No Device",
       "Connect via USB cable", ViewColour::dimGray},
      {TransportMode::usb, true, false, "iphone", ViewColour::blue, "iPhone Connected", "USB",
       ViewColour::green},
      {TransportMode::usbMux, true, false, "iphone", ViewColour::blue, "iPhone Connected", "USB",
       ViewColour::green},
      {TransportMode::awdl, true, false, "iphone.slash", ViewColour::secondary, "Searching\u2026",
       "Open Velmora on iPhone", ViewColour::dimGray},
      {TransportMode::awdlMux, false, true, "iphone.radiowaves.left.and.right", ViewColour::blue,
       "iPhone Found", "Wi-Fi P2P", ViewColour::green},
  };
  for (const auto& c : cases) {
    MenuBarValues v = idle(c.mode);
    if (c.device) v.device = USBDevice{};
    v.awdlPeerFound = c.peer;
    const auto content = MenuBarView::content(v);
    // The pointer leads into content, which therefore has to be a named variable that lives to the
    // end of the loop body.
    const auto* card = std::get_if<DeviceCard>(&content.card);
    // Stops the test if the content holds another kind of card, since the lines below go through
    // the pointer.
    ASSERT_NE(card, nullptr);
    // Compares name and colour in one go, so a right icon in the wrong colour fails as well.
    EXPECT_EQ(card->icon, (ViewSymbol{c.icon, c.iconColour}));
    EXPECT_EQ(card->title, c.title);
    EXPECT_EQ(card->subtitle, c.subtitle);
    EXPECT_EQ(card->dot, c.dot);
  }
}

TEST(MenuBarView, NoNetworkCardOnlyInPeerToPeerModesAlsoWhileConnected) {
  for (const auto mode : {TransportMode::usb, TransportMode::usbMux, TransportMode::awdl,
                          TransportMode::awdlMux, TransportMode::hotspot}) {
    for (const auto& base : {idle(mode), connected(mode)}) {
      MenuBarValues v = base;
      v.hasActiveNetwork = false;
      // Both awdl variants count. In the USB and hotspot modes a missing network must not bring up
      // the card, whether idle or connected.
      const bool p2p = mode == TransportMode::awdl || mode == TransportMode::awdlMux;
      EXPECT_EQ(MenuBarView::content(v).showNoNetworkCard, p2p);
      v.hasActiveNetwork = true;
      EXPECT_FALSE(MenuBarView::content(v).showNoNetworkCard);
    }
  }
}

TEST(MenuBarView, HintByWiFiLinkUnlessConnectedOverTheHotspot) {
  const std::string notOnWiFi =
      "This computer is not on Wi-Fi. Turn on Personal Hotspot on your iPhone and join it from "
      "the desktop's network settings.";
  const std::string notOnHotspot =
      "This computer is not on your iPhone's Personal Hotspot. Join it from the desktop's "
      "network settings. If the iPhone is on this same Wi-Fi network, pairing works here as "
      "well.";
  struct Case {
    bool forwarding, ready;
    WiFiLinkKind link;
    std::optional<std::string> hint;
  };
  // The hint goes when forwarding and ready are both set, or when the link is already the hotspot.
  // The daemon flag stays at its default throughout, so unlike the pill, the hint does not wait
  // for the daemon.
  const Case cases[] = {
      {false, false, WiFiLinkKind::none, notOnWiFi},
      {false, false, WiFiLinkKind::regular, notOnHotspot},
      {false, false, WiFiLinkKind::hotspot, std::nullopt},
      {true, false, WiFiLinkKind::none, notOnWiFi},
      {true, false, WiFiLinkKind::regular, notOnHotspot},
      // Ready without forwarding is not a connection.
      {false, true, WiFiLinkKind::none, notOnWiFi},
      {true, true, WiFiLinkKind::none, std::nullopt},
      {true, true, WiFiLinkKind::regular, std::nullopt},
      {true, true, WiFiLinkKind::hotspot, std::nullopt},
  };
  for (const auto& c : cases) {
    MenuBarValues v = idle(TransportMode::hotspot);
    v.isForwarding = c.forwarding;
    v.transportReady = c.ready;
    v.wifiLink = c.link;
    EXPECT_EQ(MenuBarView::hotspotHint(v), c.hint);
    const auto content = MenuBarView::content(v);
    // The card must carry the same hint that hotspotHint() gives. If the content held another
    // card, std::get would throw and the test would fail.
    EXPECT_EQ(std::get<HotspotCard>(content.card).hint, c.hint);
  }
}

TEST(MenuBarView, HotspotCardBlocks) {
  // Idle, with no phone and no network: enabled, with the join instructions.
  MenuBarValues v = idle(TransportMode::hotspot);
  v.hasActiveNetwork = false;
  v.wifiLink = WiFiLinkKind::none;
  auto content = MenuBarView::content(v);
  EXPECT_TRUE(content.connectButton.enabled);
  // The block is a variant inside the card, itself a variant inside the content, hence the two
  // nested calls. The outer one picks the card, the inner one the block that fits the state.
  EXPECT_EQ(std::get<HotspotCard::Instructions>(std::get<HotspotCard>(content.card).block).text,
            "Turn on Personal Hotspot on your iPhone, join it from this computer, then click "
            "Connect.");

  // Forwarding, no code yet.
  v = connecting(TransportMode::hotspot);
  // Forwarding alone does not bring up the QR block; until a code exists the card keeps an
  // instruction text, now a different one.
  content = MenuBarView::content(v);
  EXPECT_EQ(std::get<HotspotCard::Instructions>(std::get<HotspotCard>(content.card).block).text,
            "Join your iPhone's Personal Hotspot from this computer. The pairing code appears "
            "here once it's on.");

  // Forwarding with a code: the QR block, the countdown from 180, the waiting card.
  v.hotspotCode = "vlm1:10.0.0.2:5000:5001:abc";
  v.connectCountdown = 180;
  content = MenuBarView::content(v);
  // A reference into content, valid only until content is assigned again for the connected state
  // below.
  const auto& pairing =
      std::get<HotspotCard::PairingCode>(std::get<HotspotCard>(content.card).block);
  EXPECT_EQ(pairing.code, "vlm1:10.0.0.2:5000:5001:abc");
  EXPECT_EQ(pairing.instructions,
            "In Skiffline on your iPhone, open the Quayline tab, tap Scan pairing code, and point "
            "the camera here. Scanned this code before? Just tap Start Quayline in Skiffline.");
  EXPECT_EQ(pairing.copyTitle, "Copy code");
  EXPECT_EQ(pairing.newCodeTitle, "New code");
  EXPECT_EQ(pairing.newCodeHelp,
            "Replace the pairing code. An iPhone paired with the old one has to scan again.");
  EXPECT_EQ(content.status.text, ellipsis);
  EXPECT_FALSE(content.showPicker);
  EXPECT_EQ(content.connectButton.title, "Connecting\u2026 180s");
  EXPECT_EQ(content.connectButton.tint, ViewColour::gray);
  EXPECT_TRUE(content.showWaitingCard);

  // Connected: the label, no hint whatever the link, statistics.
  v = connected(TransportMode::hotspot);
  // A code left over from pairing must not bring the QR block back once connected.
  v.hotspotCode = "still here";
  // With this link an unconnected panel would show the hint about joining the hotspot, so its
  // absence below comes from the connection.
  v.wifiLink = WiFiLinkKind::regular;
  content = MenuBarView::content(v);
  const auto& card = std::get<HotspotCard>(content.card);
  const auto& label = std::get<HotspotCard::Connected>(card.block);
  EXPECT_EQ(label.label, "iPhone connected over Personal Hotspot");
  EXPECT_EQ(label.symbol.name, "personalhotspot");
  EXPECT_FALSE(card.hint);
  EXPECT_EQ(content.status, (StatusPill{"ON", ViewColour::green}));
  EXPECT_TRUE(content.statistics.has_value());
}

TEST(MenuBarView, StatisticsCells) {
  MenuBarValues v = connected(TransportMode::usbMux);
  v.activeConnections = 3;
  v.totalConnections = 1234;
  v.totalBytes = 1048576;
  // The connection counts are plain digits, "1234" with no separator, whereas the byte count
  // groups its thousands, as in "1,023 KB".
  EXPECT_EQ(MenuBarView::content(v).statistics, (StatisticsRow{"3", "1234", "1 MB"}));
}

TEST(MenuBarView, ByteCountIn1024BasedUnits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // The number of decimals grows with the unit: none for KB, so 1536 bytes are 1.5 and show as "2
  // KB"; at most one for MB, so 1048576 + 102400 is 1.098 and shows as "1.1 MB"; at most two for
  // GB, as in "1.01 GB". Trailing zeros are dropped, so 1.50 GB reads "1.5 GB". INT64_MIN is there
  // because its magnitude, 2^63, does not fit the signed type: simply negating it would overflow.
  const Case cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {512, "512 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {10 * 1024 + 100, "10 KB"},
      {1023 * 1024, "1,023 KB"},
      // Rounds up into the next unit rather than showing "1,024 KB".
      {1024 * 1024 - 1, "1 MB"},
      {1048576, "1 MB"},
      {1572864, "1.5 MB"},
      {1048576 + 1024 * 100, "1.1 MB"},
      {1073741824, "1 GB"},
      {1073741824LL * 3 / 2, "1.5 GB"},
      {1073741824LL + 1073741824LL / 100, "1.01 GB"},
      {1099511627776LL * 2, "2 TB"},
      {INT64_MAX, "8 EB"},
      {-2048, "-2 KB"},
      {INT64_MIN, "-8 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(MenuBarView, PickerOffersThreeModesInOrder) {
  // Checked with ASSERT so that the indexing below cannot run past the end of a shorter table.
  ASSERT_EQ(std::size(transportOptions), 3u);
  EXPECT_STREQ(transportOptions[0].title, "USB");
  // "USB" stands for usbMux; usb and awdlMux are valid modes too, but the picker does not offer
  // them. The order matters as well, because stepping through the picker with the arrow keys
  // follows it.
  EXPECT_EQ(transportOptions[0].mode, TransportMode::usbMux);
  EXPECT_STREQ(transportOptions[1].title, "Wi-Fi (peer-to-peer)");
  EXPECT_EQ(transportOptions[1].mode, TransportMode::awdl);
  EXPECT_STREQ(transportOptions[2].title, "iPhone Hotspot");
  EXPECT_EQ(transportOptions[2].mode, TransportMode::hotspot);
}

}  // namespace
}  // namespace velmora
