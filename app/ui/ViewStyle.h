#pragma once
// The panel's text styles and colours in Qt's terms. Sizes are the panel's own
// points, scaled by the desktop's default font so the panel follows the user's
// font size.
#include <QColor>
#include <QFont>
#include <QPalette>

#include "app/ui/view/MenuBarView.h"

namespace velmora {

enum class TextStyle { body, headline, title3, callout, caption, caption2, tiny9 };
enum class TextWeight { regular, medium, semibold, bold };
enum class TextDesign { standard, rounded, monospaced };

QFont viewFont(TextStyle style, TextWeight weight = TextWeight::regular,
               TextDesign design = TextDesign::standard);
// Pixel length of `points` of the panel at the desktop's font scale.
int viewPixels(double points);
QColor viewColour(ViewColour colour, const QPalette& palette);
// "rgba(r, g, b, a)" for style sheets.
QString cssColour(const QColor& colour, double opacity = 1.0);

}  // namespace velmora
