#pragma once
// The small widgets and styles the tray panel is built from: labels, symbols, cards,
// dividers and flat buttons. GUI thread only.
#include <string>

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QString>

#include "app/ui/Symbols.h"
#include "app/ui/ViewStyle.h"

class QPushButton;

namespace velmora {

QString qs(const std::string& text);

// A plain-text label named `name` (its test handle) in `font`.
QLabel* textLabel(QWidget* parent, const char* name, const QFont& font, bool wrap = false);
// Colours the label's text from its own palette; call again when the palette changes.
void setTextColour(QLabel* label, ViewColour colour);
void setSymbol(QLabel* label, const ViewSymbol& symbol, int pixels);
// A filled circle `pixels` across, drawn at twice the resolution.
QPixmap dot(const QColor& colour, int pixels);

// A rounded background under a row; the selector keeps it off the children.
QFrame* card(QWidget* parent, const char* name);
void setCardBackground(QFrame* frame, const QColor& colour, double opacity, int radius);

// A layout inside `owner` with the same padding on every side.
template <class Box>
Box* boxIn(QWidget* owner, double padding, double spacing) {
  auto* box = new Box(owner);
  const int p = viewPixels(padding);
  box->setContentsMargins(p, p, p, p);
  box->setSpacing(viewPixels(spacing));
  return box;
}

QFrame* divider(QWidget* parent, QFrame::Shape shape);
// A borderless button that shows its hover as a light rounded background.
QPushButton* plainButton(QWidget* parent, const char* name);

}  // namespace velmora
