// velmora-pairing-code-window OUT.png CODE: shows the tray panel as a window on the X
// server of DISPLAY, waiting for the phone in hotspot mode with CODE as its pairing
// code, and writes what the X server holds of that window to OUT.png. Its one line on
// standard output says where the code's widget lies in the window, in the window's own
// points, and the window's device pixel ratio: "qr X Y WIDTH HEIGHT ratio R".
// QT_SCALE_FACTOR in the environment sets the ratio.
#include <QApplication>
#include <QFont>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdio>

#include "app/ui/ApplicationSetup.h"
#include "app/ui/MenuBarPanel.h"
#include "app/ui/MenuBarScene.h"
#include "app/ui/PanelHost.h"

namespace velmora {
namespace {

class WaitingForThePhone : public MenuBarSource {
 public:
  explicit WaitingForThePhone(std::string code) {
    v_.transportMode = TransportMode::hotspot;
    v_.isForwarding = true;
    v_.connectCountdown = 180;
    v_.wifiLink = WiFiLinkKind::hotspot;
    v_.hotspotCode = std::move(code);
  }
  MenuBarValues values() const override { return v_; }
  void setTransportMode(TransportMode) override {}
  void connect() override {}
  void disconnect() override {}
  void requestNewPairingCode() override {}
  Subscription observe(std::function<void()>) override { return std::make_shared<int>(0); }

 private:
  MenuBarValues v_;
};

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png CODE\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  configureApplication(app);
  // The body size the panel's points are drawn at one to one.
  QFont font = QApplication::font();
  font.setPixelSize(13);
  QApplication::setFont(font);

  WaitingForThePhone source(argv[2]);
  MenuBarScene::Hooks hooks;
  hooks.trayAvailable = [] { return false; };
  hooks.trayLookout = std::chrono::milliseconds(0);
  hooks.terminate = [] {};
  MenuBarScene scene(source, hooks);
  scene.start();
  PanelHost& host = scene.host();
  if (!QTest::qWaitForWindowExposed(&host, 30000)) {
    std::fprintf(stderr, "the window was never exposed\n");
    return 1;
  }
  // Painted and flushed to the X server before the grab asks it for the pixels.
  host.repaint();
  auto* code = host.findChild<QWidget*>(QStringLiteral("qrImage"));
  if (!code || !code->isVisible()) {
    std::fprintf(stderr, "no pairing code shown\n");
    return 1;
  }
  const QPixmap window = host.screen()->grabWindow(host.winId());
  if (window.isNull() || !window.toImage().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not grab or save the window\n");
    return 1;
  }
  const QPoint at = code->mapTo(&host, QPoint(0, 0));
  std::printf("qr %d %d %d %d ratio %g\n", at.x(), at.y(), code->width(), code->height(),
              host.windowHandle()->devicePixelRatio());
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
