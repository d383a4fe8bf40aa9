/*
 * Builds the panel's small widgets and turns view colours and symbols into concrete Qt styles. The
 * makers return raw pointers owned by the parent passed in, and nothing here keeps state. Colours
 * are resolved when a setter runs, so a later palette change shows only after another call.
 */
#include "app/ui/PanelWidgets.h"

#include <QPainter>
#include <QPushButton>

namespace velmora {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QLabel* textLabel(QWidget* parent, const char* name, const QFont& font, bool wrap) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  label->setWordWrap(wrap);
  // Set explicitly because QLabel's default guesses the format and would render text that looks
  // like markup as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void setTextColour(QLabel* label, ViewColour colour) {
  label->setStyleSheet(
      QStringLiteral("color: %1;").arg(cssColour(viewColour(colour, label->palette()))));
}

void setSymbol(QLabel* label, const ViewSymbol& symbol, int pixels) {
  const QColor colour = viewColour(symbol.colour, label->palette());
  label->setPixmap(symbolIcon(symbol.name, colour, pixels).pixmap(pixels, pixels));
}

QPixmap dot(const QColor& colour, int pixels) {
  // For pixels = 8 the bitmap is 16 by 16; the ratio of 2 lets the painter work in logical units,
  // so an 8-wide ellipse fills it.
  QPixmap pixmap(pixels * 2, pixels * 2);
  pixmap.setDevicePixelRatio(2.0);
  // A new pixmap's contents are undefined, so the corners outside the circle must be cleared.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(0, 0, pixels, pixels));
  return pixmap;
}

QFrame* card(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  return frame;
}

void setCardBackground(QFrame* frame, const QColor& colour, double opacity, int radius) {
  // The selector matches by object name, so renaming the frame afterwards loses the background.
  frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                           .arg(frame->objectName(), cssColour(colour, opacity))
                           .arg(radius));
}

QFrame* divider(QWidget* parent, QFrame::Shape shape) {
  auto* line = new QFrame(parent);
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* plainButton(QWidget* parent, const char* name) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QPushButton { border: none; padding: 2px 0px; text-align: left; }"
                     "QPushButton:hover { background: rgba(128, 128, 128, 0.15);"
                     " border-radius: 4px; }"));
  return button;
}

}  // namespace velmora
