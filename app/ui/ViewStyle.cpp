/*
 * Translates the panel's text styles and colour names into Qt fonts and colours. A style becomes
 * points in stylePoints(), and viewPixels() turns those into pixels with fontScale(). The scale is
 * read from the application font on each call, so a font made earlier keeps its old size.
 */
#include "app/ui/ViewStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

#include <cmath>

namespace velmora {
namespace {

// The panel's point sizes are those of a desktop whose body text is 13 pixels.
constexpr double bodyPoints = 13.0;

// QFontInfo reports the pixel size of the font really in use, even when the application font was
// set in points. A 26 pixel font gives 2.0; a size of zero or less falls back to 1.0.
double fontScale() {
  const QFontInfo info(QApplication::font());
  const int pixels = info.pixelSize();
  return pixels > 0 ? pixels / bodyPoints : 1.0;
}

double stylePoints(TextStyle style) {
  switch (style) {
    case TextStyle::body:
    case TextStyle::headline:
      return 13;
    case TextStyle::title3:
      return 15;
    case TextStyle::callout:
      return 12;
    case TextStyle::caption:
      return 10;
    case TextStyle::caption2:
      return 10;
    case TextStyle::tiny9:
      return 9;
  }
  return bodyPoints;
}

}  // namespace

// Rounds to the nearest pixel: with a 16 pixel desktop font, 12 points become 12 * 16 / 13 =
// 14.77, so 15.
int viewPixels(double points) {
  return static_cast<int>(std::lround(points * fontScale()));
}

QFont viewFont(TextStyle style, TextWeight weight, TextDesign design) {
  QFont font = design == TextDesign::monospaced
                   ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                   : QApplication::font();
  // Qt accepts only pixel sizes above zero, hence the floor of 1.
  font.setPixelSize(std::max(1, viewPixels(stylePoints(style))));
  // The headline style is bold by itself.
  QFont::Weight qtWeight = style == TextStyle::headline ? QFont::Bold : QFont::Normal;
  // Regular leaves the style's own weight alone, so a headline stays bold by default; the other
  // weights replace it, and medium makes a headline lighter.
  switch (weight) {
    case TextWeight::regular:
      break;
    case TextWeight::medium:
      qtWeight = QFont::Medium;
      break;
    case TextWeight::semibold:
      qtWeight = QFont::DemiBold;
      break;
    case TextWeight::bold:
      qtWeight = QFont::Bold;
      break;
  }
  font.setWeight(qtWeight);
  if (design == TextDesign::rounded) {
    // Rounded faces are rare on Linux desktops; prefer one where installed.
    font.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Comfortaa"), font.family()});
  }
  return font;
}

// Secondary and tertiary are the palette's text colour made translucent, so they follow light and
// dark themes, while the fixed RGB values do not.
QColor viewColour(ViewColour colour, const QPalette& palette) {
  QColor text = palette.color(QPalette::WindowText);
  switch (colour) {
    case ViewColour::primary:
      return text;
    case ViewColour::green:
      return QColor(0x34, 0xc7, 0x59);
    case ViewColour::orange:
      return QColor(0xff, 0x95, 0x00);
    case ViewColour::red:
      return QColor(0xff, 0x3b, 0x30);
    case ViewColour::blue:
      return QColor(0x00, 0x7a, 0xff);
    case ViewColour::secondary:
      text.setAlphaF(0.55f);
      return text;
    case ViewColour::tertiary:
      text.setAlphaF(0.3f);
      return text;
    case ViewColour::dimGray: {
      QColor gray(0x8e, 0x8e, 0x93);
      gray.setAlphaF(0.4f);
      return gray;
    }
    case ViewColour::gray:
      return QColor(0x8e, 0x8e, 0x93);
    case ViewColour::accent:
      return palette.color(QPalette::Highlight);
  }
  return text;
}

// The opacity multiplies the colour's own alpha: 0.55 at opacity 0.5 is written as 0.275.
QString cssColour(const QColor& colour, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(colour.alphaF() * opacity, 0, 'f', 3);
}

}  // namespace velmora
