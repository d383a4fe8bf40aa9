#pragma once
// PanelHost: the top-level window that holds the panel. Next to a tray icon it is
// a frameless popup that hides on Esc or when it loses focus; without a tray it is
// an ordinary window whose close quits.
#include <chrono>
#include <functional>
#include <optional>

#include <QTimer>
#include <QWidget>

namespace velmora {

class PanelHost : public QWidget {
 public:
  enum class Mode { popup, window };

  explicit PanelHost(QWidget* content);

  void setMode(Mode mode);
  // Sizes the window to the content's fixed width and the height it needs there.
  void fitToContent();
  Mode mode() const { return mode_; }
  // Called when the ordinary window closes.
  void setOnWindowClosed(std::function<void()> fn) { onWindowClosed_ = std::move(fn); }
  // Shows the popup next to `anchor` (global coordinates), on the screen that
  // holds it: below an anchor in the upper half of the screen, above otherwise.
  // Right after a hide this can wait a moment (see the definition).
  void popUpAt(const QRect& anchor);
  // Where popUpAt would put a panel of `size` for `anchor` on a screen whose whole
  // area is `screen` and whose free area is `available`.
  static QRect placement(const QRect& anchor, const QSize& size, const QRect& screen,
                         const QRect& available);
  // True for a moment after a click outside closed the popup: when that click was
  // on the tray icon, it must not open the popup again.
  bool justHidden() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void openNow(const QRect& anchor);
  void openPending();
  void cancelPendingOpen();

  QWidget* const content_;
  Mode mode_ = Mode::popup;
  std::function<void()> onWindowClosed_;
  std::chrono::steady_clock::time_point closedAt_{};
  std::optional<QRect> pendingAnchor_;  // an open waiting for the focus to move
  QTimer focusWait_;
};

}  // namespace velmora
