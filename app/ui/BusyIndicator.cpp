/*
 * Draws a ring of spokes whose darkest one steps round on a timer. Showing the widget starts the
 * timer, a tick advances step_ and requests a repaint, and hiding the widget stops the ticks.
 */
#include "app/ui/BusyIndicator.h"

#include <QPainter>
#include <QTimerEvent>

namespace velmora {
namespace {
constexpr int spokes = 8;
constexpr int frameMilliseconds = 100;
}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent, int pixels) : QWidget(parent), pixels_(pixels) {
  setObjectName(QStringLiteral("busyIndicator"));
  setFixedSize(pixels, pixels);
}

QSize BusyIndicator::sizeHint() const {
  return {pixels_, pixels_};
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const double radius = pixels_ / 2.0;
  QColor colour = palette().color(QPalette::WindowText);
  for (int i = 0; i < spokes; ++i) {
    // The newest spoke is darkest; the tail fades out.
    const int age = (step_ - i + spokes) % spokes;
    // With step_ at 2, spoke 2 has age 0 and alpha 1, spoke 1 has age 1 and alpha 0.875, and spoke
    // 3 has age 7 and alpha 0.125.
    colour.setAlphaF(1.0f - age / static_cast<float>(spokes));
    painter.setPen(QPen(colour, std::max(1.5, radius / 4), Qt::SolidLine, Qt::RoundCap));
    painter.save();
    painter.rotate(i * 360.0 / spokes);
    painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
    painter.restore();
  }
}

void BusyIndicator::timerEvent(QTimerEvent* event) {
  // A tick from another timer must not turn the ring, so it goes to the base class.
  if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
  step_ = (step_ + 1) % spokes;
  update();
}

void BusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start(frameMilliseconds, this);
}

void BusyIndicator::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace velmora
