#include "app/ui/PanelHost.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace velmora {
namespace {
constexpr int popupGap = 4;
constexpr auto reopenGuard = std::chrono::milliseconds(300);
// Well past the 100 ms the X11 platform waits for a focus-in before it deactivates.
constexpr auto focusMoveWait = std::chrono::milliseconds(500);
}  // namespace

PanelHost::PanelHost(QWidget* content) : QWidget(nullptr), content_(content) {
  setObjectName(QStringLiteral("panelHost"));
  setWindowTitle(QStringLiteral("Velmora"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  focusWait_.setSingleShot(true);
  focusWait_.setInterval(focusMoveWait);
  QObject::connect(&focusWait_, &QTimer::timeout, this, [this] { openPending(); });
  // Queued: the deactivation that may come with the change has closed its popups by then.
  QObject::connect(
      qApp, &QGuiApplication::focusWindowChanged, this, [this] { openPending(); },
      Qt::QueuedConnection);
  setMode(Mode::popup);
}

void PanelHost::fitToContent() {
  // Wrapped texts need the height for the panel's fixed width, which a plain
  // size hint does not give; the content is asked directly, since the host's own
  // layout answers from a cache until its next layout pass.
  const int width = content_->minimumWidth();
  const int forWidth = content_->heightForWidth(width);
  setFixedSize(width, forWidth > 0 ? forWidth : content_->sizeHint().height());
}

void PanelHost::setMode(Mode mode) {
  mode_ = mode;
  cancelPendingOpen();
  hide();
  if (mode == Mode::popup) {
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  } else {
    setWindowFlags(Qt::Window);
  }
}

QRect PanelHost::placement(const QRect& anchor, const QSize& size, const QRect& screen,
                           const QRect& available) {
  const bool below = anchor.center().y() < screen.center().y();
  int x = anchor.center().x() - size.width() / 2;
  int y = below ? anchor.bottom() + 1 + popupGap : anchor.top() - popupGap - size.height();
  // Kept wholly on the free part of the screen.
  x = std::clamp(x, available.left(),
                 std::max(available.left(), available.right() + 1 - size.width()));
  y = std::clamp(y, available.top(),
                 std::max(available.top(), available.bottom() + 1 - size.height()));
  return {QPoint(x, y), size};
}

void PanelHost::popUpAt(const QRect& anchor) {
  // A popup hidden a moment ago can still be the focus window: the window system's
  // focus-out comes late (on X11 after 100 ms without a focus-in), and the
  // deactivation it brings closes every open popup, so a popup opened before it
  // would close at once. It opens once the focus has moved on, or after a while
  // where the platform never moves it.
  if (mode_ == Mode::popup && !isVisible() && windowHandle() &&
      QGuiApplication::focusWindow() == windowHandle()) {
    if (!pendingAnchor_) focusWait_.start();
    pendingAnchor_ = anchor;
    return;
  }
  cancelPendingOpen();
  openNow(anchor);
}

void PanelHost::openPending() {
  if (!pendingAnchor_) return;
  const QRect anchor = *pendingAnchor_;
  cancelPendingOpen();
  openNow(anchor);
}

void PanelHost::cancelPendingOpen() {
  pendingAnchor_.reset();
  focusWait_.stop();
}

void PanelHost::openNow(const QRect& anchor) {
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  fitToContent();
  const QSize size = this->size();
  const QRect where = screen
                          ? placement(anchor, size, screen->geometry(), screen->availableGeometry())
                          : QRect(anchor.bottomLeft(), size);
  move(where.topLeft());
  show();
  raise();
  activateWindow();
}

bool PanelHost::justHidden() const {
  return std::chrono::steady_clock::now() - closedAt_ < reopenGuard;
}

void PanelHost::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && mode_ == Mode::popup) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PanelHost::closeEvent(QCloseEvent* event) {
  // A popup is closed this way by a click outside it, which may be the click on
  // the tray icon that would open it again.
  if (mode_ == Mode::popup) closedAt_ = std::chrono::steady_clock::now();
  QWidget::closeEvent(event);
  if (mode_ == Mode::window && onWindowClosed_) onWindowClosed_();
}

bool PanelHost::event(QEvent* event) {
  // Trays whose popups do not grab the pointer still deactivate the window.
  if (event->type() == QEvent::WindowDeactivate && mode_ == Mode::popup && isVisible()) hide();
  return QWidget::event(event);
}

}  // namespace velmora
