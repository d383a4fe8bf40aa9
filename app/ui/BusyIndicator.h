#pragma once
// BusyIndicator: a small indeterminate spinner. It animates only while shown, at
// a low frame rate, so a waiting panel costs next to nothing.
#include <QBasicTimer>
#include <QWidget>

namespace velmora {

class BusyIndicator : public QWidget {
 public:
  BusyIndicator(QWidget* parent, int pixels);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const int pixels_;
  int step_ = 0;
  QBasicTimer timer_;
};

}  // namespace velmora
