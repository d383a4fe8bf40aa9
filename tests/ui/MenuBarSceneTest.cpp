// The tray panel's real widgets over a fake model, on the offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/connection/log/LogFile.h"
#include "app/ui/ApplicationSetup.h"
#include "app/ui/MenuBarPanel.h"
#include "app/ui/MenuBarScene.h"
#include "app/ui/PanelHost.h"
#include "tests/support/TempDir.h"
#include "tests/support/UserText.h"

namespace velmora {
namespace {

// Puts the real panel widgets on top of an in-memory model and checks what they show and what they
// send back. A test pushes a value set into FakeSource, whose stored callback tells the scene of
// the change; the drawing happens later in the event loop, so apply() also processes pending
// events before anything is looked up by object name. Clicks and key presses travel the other way
// and end up as counters or recorded modes in the fake and the hooks. The scene is built on the
// first call of scene(), so a test that needs other hooks changes them before that.
class FakeSource : public MenuBarSource {
 public:
  MenuBarValues v;
  // Holds only writes that came through setTransportMode. set() bypasses it, which lets a test
  // tell a choice made in the picker from a state that was merely applied.
  std::vector<TransportMode> modeWrites;
  int connects = 0;
  int disconnects = 0;
  int newCodes = 0;

  MenuBarValues values() const override { return v; }
  // Stores the mode and announces it at once, so the next settle() draws the card of the new mode
  // without the test applying anything.
  void setTransportMode(TransportMode mode) override {
    modeWrites.push_back(mode);
    v.transportMode = mode;
    changed();
  }
  // Only counts. The forwarding flag stays as it was, so the panel keeps its state until the test
  // applies the next one.
  void connect() override { ++connects; }
  void disconnect() override { ++disconnects; }
  void requestNewPairingCode() override { ++newCodes; }
  // There is one slot: a later call replaces the earlier callback. The returned token is merely a
  // non-null handle, and dropping it leaves onChange_ in place.
  Subscription observe(std::function<void()> onChange) override {
    onChange_ = std::move(onChange);
    return std::make_shared<int>(0);
  }
  void set(const MenuBarValues& values) {
    v = values;
    changed();
  }
  // Calls the observer on the caller's stack; before anyone observes, a change is only stored.
  void changed() {
    if (onChange_) onChange_();
  }

 private:
  std::function<void()> onChange_;
};

MenuBarValues usbIdle(bool device) {
  MenuBarValues v;
  if (device) v.device = USBDevice{};
  return v;
}

MenuBarValues usbConnecting() {
  MenuBarValues v = usbIdle(true);
  v.isForwarding = true;
  v.connectCountdown = 42;
  return v;
}

MenuBarValues hotspotConnecting(std::string code) {
  MenuBarValues v;
  v.transportMode = TransportMode::hotspot;
  v.isForwarding = true;
  v.connectCountdown = 180;
  v.wifiLink = WiFiLinkKind::regular;
  v.hotspotCode = std::move(code);
  return v;
}

// 5 * 1048576 + 300 * 1024 is 5550080 bytes, or 5.29 units of 1048576, which the panel has to show
// as "5.3 MB". No countdown is set here.
MenuBarValues usbConnected() {
  MenuBarValues v = usbIdle(true);
  v.isForwarding = true;
  v.transportReady = true;
  v.daemonIsUp = true;
  v.activeConnections = 4;
  v.totalConnections = 37;
  v.totalBytes = 5 * 1048576 + 300 * 1024;
  return v;
}

class MenuBarSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configureApplication(*qApp);
    // Without a tray the panel opens as a window of its own, so tests can click it and ask for
    // real visibility.
    hooks.trayAvailable = [] { return false; };
    // Counting instead of quitting keeps the test process alive when the panel asks to end.
    hooks.terminate = [this] { ++terminations; };
    hooks.openUrl = [this](const QUrl& url) { opened.push_back(url); };
  }

  MenuBarScene& scene() {
    if (!scene_) scene_ = std::make_unique<MenuBarScene>(source, hooks);
    return *scene_;
  }
  // Matches by widget type as well as by object name. A miss records a failure with the name and
  // returns null; it does not end the test.
  template <class W>
  W* find(const char* name) {
    auto* widget = scene().host().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Asks whether the widget would be visible if the host were, so the answer does not depend on
  // the host being on screen.
  bool shown(const char* name) { return find<QWidget>(name)->isVisibleTo(&scene().host()); }
  QString text(const char* name) { return find<QLabel>(name)->text(); }
  void settle() { QCoreApplication::processEvents(); }
  void apply(const MenuBarValues& values) {
    source.set(values);
    settle();
  }

  FakeSource source;
  MenuBarScene::Hooks hooks;
  int terminations = 0;
  std::vector<QUrl> opened;
  // Declared last and so destroyed first: the scene is gone before the source, the hooks and the
  // counters that the hooks write to.
  std::unique_ptr<MenuBarScene> scene_;
};

TEST_F(MenuBarSceneTest, ApplyingStatesNeverWritesTheModeButThePickerDoes) {
  scene().start();
  for (const auto mode : {TransportMode::usb, TransportMode::usbMux, TransportMode::awdl,
                          TransportMode::awdlMux, TransportMode::hotspot}) {
    // Fifteen states in all, each moving the picker from code. None of these moves may come back
    // to the model as if the user had made it.
    for (auto values : {usbIdle(false), usbConnecting(), usbConnected()}) {
      values.transportMode = mode;
      apply(values);
    }
  }
  EXPECT_TRUE(source.modeWrites.empty());

  apply(usbIdle(true));
  auto* picker = find<QComboBox>("transportPicker");
  ASSERT_TRUE(picker->isVisible());
  EXPECT_EQ(picker->currentText(), "USB");
  // One step down from "USB" is the peer-to-peer option. The write is expected during the key
  // press itself, so it is checked before settle(); only the redrawn card needs the event loop.
  QTest::keyClick(picker, Qt::Key_Down);
  EXPECT_EQ(source.modeWrites, std::vector<TransportMode>{TransportMode::awdl});
  settle();
  // The USB device from usbIdle(true) is still in the values, but it does not count as a peer in
  // this mode.
  EXPECT_EQ(text("deviceTitle"), "Searching\u2026");
  QTest::keyClick(picker, Qt::Key_Down);
  EXPECT_EQ(source.modeWrites,
            (std::vector<TransportMode>{TransportMode::awdl, TransportMode::hotspot}));
  settle();
  EXPECT_TRUE(shown("hotspotCard"));
  EXPECT_FALSE(shown("deviceCard"));
}

TEST_F(MenuBarSceneTest, ConnectButtonConnectsOrDisconnectsByForwarding) {
  scene().start();
  // Fetched once and used through all four states: the panel has to update this one button, not
  // replace it.
  auto* button = find<QPushButton>("connectButton");

  apply(usbIdle(false));
  EXPECT_FALSE(button->isEnabled());
  // A disabled button swallows the click, so the counter must stay at zero.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(source.connects, 0);

  apply(usbIdle(true));
  EXPECT_EQ(button->text(), "Connect");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(source.connects, 1);

  // "Connecting…" is a disconnect button.
  apply(usbConnecting());
  EXPECT_EQ(button->text(), "Connecting\u2026 42s");
  EXPECT_TRUE(shown("waitingCard"));
  EXPECT_FALSE(shown("pickerRow"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(source.disconnects, 1);
  // Still 1 from the idle click: the same button has now gone to disconnect() instead.
  EXPECT_EQ(source.connects, 1);

  apply(usbConnected());
  EXPECT_EQ(button->text(), "Disconnect");
  EXPECT_EQ(text("statTraffic"), "5.3 MB");
  EXPECT_EQ(text("statTotal"), "37");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(source.disconnects, 2);
}

TEST_F(MenuBarSceneTest, CopyCodeTwiceLeavesOnePlainTextSecret) {
  scene().start();
  const std::string code = "vlm1:172.20.10.2:50321:50322:q0Vn3dQpX2bL9sT1uYwZ8A";
  apply(hotspotConnecting(code));
  ASSERT_TRUE(shown("qrImage"));
  auto* copy = find<QPushButton>("copyCodeButton");
  QTest::mouseClick(copy, Qt::LeftButton);
  QTest::mouseClick(copy, Qt::LeftButton);
  // Read after both clicks, because a second copy may replace the data object that the clipboard
  // owned after the first.
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(mime->text().toStdString(), code);
  QStringList formats = mime->formats();
  // Sorted because only the set of formats matters. Exactly two are allowed, so a rich text or
  // image variant of the code would fail here.
  formats.sort();
  EXPECT_EQ(formats, (QStringList{"text/plain", "x-kde-passwordManagerHint"}));
  // KDE's clipboard manager takes this value as a request to keep the text out of its history.
  EXPECT_EQ(mime->data("x-kde-passwordManagerHint"), "secret");

  QTest::mouseClick(find<QPushButton>("newCodeButton"), Qt::LeftButton);
  EXPECT_EQ(source.newCodes, 1);
}

TEST_F(MenuBarSceneTest, CodeBeyondCapacityLeavesOutOnlyTheImage) {
  scene().start();
  // Lower-case letters need the QR byte mode, which ends at 2953 bytes, so 3000 of them fit no
  // symbol. The code can still be copied or replaced, so those controls stay.
  apply(hotspotConnecting(std::string(3000, 'q')));
  EXPECT_FALSE(shown("qrImage"));
  EXPECT_TRUE(shown("pairingInstructions"));
  EXPECT_TRUE(shown("copyCodeButton"));
  EXPECT_TRUE(shown("newCodeButton"));
  // A code that fits brings the image back: the earlier failure must not stick.
  apply(hotspotConnecting("short"));
  EXPECT_TRUE(shown("qrImage"));
}

TEST_F(MenuBarSceneTest, QuitLogsDisconnectsAndEndsTheEventLoop) {
  const testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  hooks.terminate = {};  // the real one: the application quits
  scene().start();
  apply(usbConnected());
  // The click has to arrive while exec() is running, since a quit requested before the loop starts
  // would not end it.
  QTimer::singleShot(
      0, [this] { QTest::mouseClick(find<QPushButton>("quitButton"), Qt::LeftButton); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(source.disconnects, 1);
  // Flushed first, so that the line is in the file before it is read back.
  LogFile::flush();
  std::ifstream in(LogFile::fileURL());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(" [UI] quit\n"), std::string::npos) << log.str();
}

TEST_F(MenuBarSceneTest, ClosingAnotherWindowKeepsTheProcess) {
  std::unique_ptr<QWidget> diagnostics;
  hooks.openDiagnostics = [&diagnostics] {
    diagnostics = std::make_unique<QWidget>();
    diagnostics->show();
  };
  // With a tray, the panel is no window of its own: the diagnostics window is the last one.
  hooks.trayAvailable = [] { return true; };
  scene().start();
  QTest::mouseClick(find<QPushButton>("diagnoseButton"), Qt::LeftButton);
  ASSERT_TRUE(diagnostics && diagnostics->isVisible());
  QTimer::singleShot(0, [&diagnostics] { diagnostics->close(); });
  // Runs after anything the close queued; an exit the close caused comes first.
  QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
  // 7 is simply a code that an ordinary quit, which returns 0, cannot produce. A 0 here would mean
  // that closing the window had ended the application.
  EXPECT_EQ(QApplication::exec(), 7);
  EXPECT_EQ(terminations, 0);
  EXPECT_EQ(source.disconnects, 0);
}

TEST_F(MenuBarSceneTest, WithoutATrayThePanelIsAWindowWhoseCloseQuits) {
  int trayChecks = 0;
  // The first three checks answer no and the fourth answers yes, so a tray seems to turn up some
  // time after the start.
  hooks.trayAvailable = [&trayChecks] { return ++trayChecks > 3; };
  hooks.trayLookout = std::chrono::milliseconds(60000);
  scene().start();
  EXPECT_EQ(scene().host().mode(), PanelHost::Mode::window);
  EXPECT_TRUE(scene().host().isVisible());
  EXPECT_EQ(scene().tray(), nullptr);

  // terminate only counts here, so the scene survives its own quit and can go on looking for a
  // tray.
  scene().host().close();
  EXPECT_EQ(source.disconnects, 1);
  EXPECT_EQ(terminations, 1);

  // A tray that turns up later takes over; the window goes.
  ASSERT_TRUE(QTest::qWaitFor([this] { return scene().tray() != nullptr; }, 10000));
  EXPECT_EQ(scene().host().mode(), PanelHost::Mode::popup);
  EXPECT_FALSE(scene().host().isVisible());
}

TEST_F(MenuBarSceneTest, FooterOpensTheLogFolderAndTheLinks) {
  scene().start();
  QTest::mouseClick(find<QPushButton>("showLogFilesButton"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].isLocalFile());
  EXPECT_EQ(opened[0].toLocalFile().toStdString(), LogFile::directoryURL().string());
  for (const char* name : {"privacyLink", "termsLink", "supportLink"}) {
    // The signal is emitted by hand with the label's own href. Each label adds one entry to
    // opened, in loop order, so the links land at 1, 2 and 3 behind the log folder at 0.
    auto* link = find<QLabel>(name);
    emit link->linkActivated(link->property("href").toString());
  }
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[1].scheme(), "https");
  EXPECT_EQ(opened[2].scheme(), "https");
  EXPECT_EQ(opened[3].scheme(), "mailto");
}

TEST_F(MenuBarSceneTest, ManyChangesInOneTurnRenderOnce) {
  scene().start();
  apply(usbConnected());
  const auto before = scene().renderCount();
  MenuBarValues v = usbConnected();
  // Every set() notifies the scene at once, but the hundred notices must merge into one drawing.
  // Together they add 409600 bytes, which takes the traffic from 5.3 to 5.7 MB, so there is
  // something new to draw.
  for (int i = 0; i < 100; ++i) {
    v.totalBytes += 4096;
    source.set(v);
  }
  settle();
  EXPECT_EQ(scene().renderCount(), before + 1);
  // A change that alters nothing shown draws nothing.
  source.set(v);
  settle();
  EXPECT_EQ(scene().renderCount(), before + 1);
}

TEST_F(MenuBarSceneTest, TrayPictureFollowsForwardingAndReadyOnly) {
  scene().start();
  apply(usbIdle(true));
  EXPECT_EQ(scene().traySymbol(), "paperplane");
  apply(usbConnecting());
  EXPECT_EQ(scene().traySymbol(), "paperplane");
  // Ready while the daemon is down: the tray picture is already filled, but the pill still shows
  // the ellipsis and the statistics stay hidden.
  MenuBarValues readyNoDaemon = usbConnecting();
  readyNoDaemon.transportReady = true;
  apply(readyNoDaemon);
  EXPECT_EQ(scene().traySymbol(), "paperplane.fill");
  EXPECT_EQ(text("statusPill"), "\u2026");
  EXPECT_FALSE(shown("statisticsRow"));
}

TEST_F(MenuBarSceneTest, NoTextNamesAnotherPlatform) {
  scene().start();
  // Every text and tooltip the panel's widgets hold, shown or not.
  const auto texts = [this] {
    QStringList out;
    for (QWidget* widget : scene().host().findChildren<QWidget*>()) {
      out << widget->toolTip();
      if (auto* label = qobject_cast<QLabel*>(widget)) out << label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) out << button->text();
      if (auto* box = qobject_cast<QComboBox*>(widget)) {
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
      }
    }
    return out;
  };
  // A set, because the same text comes back in many of the 75 states; a failure then lists each
  // offending text once.
  std::set<std::string> offending;
  for (const auto mode : {TransportMode::usb, TransportMode::usbMux, TransportMode::awdl,
                          TransportMode::awdlMux, TransportMode::hotspot}) {
    for (const auto link : {WiFiLinkKind::none, WiFiLinkKind::regular, WiFiLinkKind::hotspot}) {
      for (auto values : {usbIdle(false), usbIdle(true), usbConnecting(),
                          hotspotConnecting("vlm1:172.20.10.2:50321:50322:q0Vn3dQpX2bL9sT1uYwZ8A"),
                          usbConnected()}) {
        values.transportMode = mode;
        values.wifiLink = link;
        // Tied to the device so that both the found and the searching card appear without one more
        // loop.
        values.awdlPeerFound = values.device.has_value();
        // No network brings up the extra card of the peer-to-peer modes, so its text is searched
        // too.
        values.hasActiveNetwork = false;
        apply(values);
        for (const QString& text : texts()) {
          if (testsupport::foreignPlatformWord(text.toStdString())) {
            offending.insert(text.toStdString());
          }
        }
      }
    }
  }
  EXPECT_EQ(offending, std::set<std::string>{});
}

TEST_F(MenuBarSceneTest, PickerShowsEachOptionWholeInsideThePanel) {
  // The font belongs to the whole application, so it is put back at the end for the tests that
  // follow.
  const QFont desktop = QApplication::font();
  for (const int pixels : {10, 11, 12, 13, 16, 20}) {
    SCOPED_TRACE("desktop font of " + std::to_string(pixels) + " pixels");
    QFont font = desktop;
    font.setPixelSize(pixels);
    QApplication::setFont(font);
    // A new scene for each size, so the panel is built and laid out with the font just set.
    scene_.reset();
    scene().start();
    auto* picker = find<QComboBox>("transportPicker");
    auto* label = find<QLabel>("pickerLabel");
    settle();
    // The hint is the longest option's.
    EXPECT_GE(picker->width(), picker->sizeHint().width());
    EXPECT_GE(label->width(), label->sizeHint().width());
    QWidget& panel = scene().panel();
    // Converted to panel coordinates, since the picker's own position is relative to its direct
    // parent.
    const int right = picker->mapTo(&panel, QPoint(picker->width(), 0)).x();
    EXPECT_LE(right, panel.width() - panel.layout()->contentsMargins().right());
  }
  QApplication::setFont(desktop);
}

// An icon in the upper half gets the panel 4 pixels below it, one in the lower half 4 pixels
// above; across, the panel is centred on the icon and then clamped to the available area. The
// first icon has its centre near 1901, so centring would give 1771, but 1920 - 260 allows 1660 at
// most; its top is 2 + 24 + 4 = 30.
TEST(PanelHostPlacement, NextToTheIconAndOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QRect available(0, 28, 1920, 1052);  // a top panel of 28 pixels
  const QSize size(260, 400);
  struct Case {
    QRect icon;
    QPoint topLeft;
  };
  const Case cases[] = {
      // Top right: below the icon, pushed left to stay on screen.
      {QRect(1890, 2, 24, 24), QPoint(1660, 30)},
      // Top middle: centred under the icon.
      {QRect(950, 2, 21, 24), QPoint(830, 30)},
      // Bottom left: above the icon, pushed right.
      {QRect(4, 1050, 24, 24), QPoint(0, 1050 - 4 - 400)},
      // A pointer position in the lower half: above it.
      {QRect(1000, 900, 1, 1), QPoint(870, 900 - 4 - 400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PanelHost::placement(c.icon, size, screen, available), QRect(c.topLeft, size))
        << c.icon.x() << "," << c.icon.y();
  }
}

TEST_F(MenuBarSceneTest, Screenshots) {
  scene().start();
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  const struct {
    const char* name;
    MenuBarValues values;
  } states[] = {
      {"idle", usbIdle(false)},
      {"connecting-usb", usbConnecting()},
      {"connecting-hotspot",
       hotspotConnecting("vlm1:172.20.10.2:50321:50322:q0Vn3dQpX2bL9sT1uYwZ8A")},
      {"connected", usbConnected()},
  };
  for (const auto& state : states) {
    apply(state.values);
    const QString file = QStringLiteral(VELMORA_SCREENSHOT_DIR "/panel-%1.png").arg(state.name);
    // grab() renders the widget into an image itself. Only the saving is checked; no pixels are
    // compared.
    EXPECT_TRUE(scene().host().grab().save(file)) << file.toStdString();
  }
}

}  // namespace
}  // namespace velmora
