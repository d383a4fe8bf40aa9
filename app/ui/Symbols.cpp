/*
 * Draws the panel's and the tray's pictures with QPainter on a small unit grid, so one set of
 * coordinates serves every size. A table maps each symbol name to a drawing function and a theme
 * icon name. symbolIcon takes the theme's icon when allowed and present, and otherwise goes
 * through drawnSymbol, which prepares a transparent, scaled pixmap for the drawing function.
 * trayIcon bypasses the table and draws the paper plane directly.
 */
#include "app/ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <initializer_list>
#include <map>

namespace velmora {
namespace {

using Painter = void (*)(QPainter&, const QColor&);

// Each picture is drawn on a 24 by 24 grid.
void paperplane(QPainter& p, const QColor& c, bool filled) {
  QPainterPath path;
  path.moveTo(2.5, 11.0);
  path.lineTo(21.5, 2.5);
  path.lineTo(14.5, 21.5);
  path.lineTo(11.0, 13.0);
  path.closeSubpath();
  p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(filled ? QBrush(c) : Qt::NoBrush);
  p.drawPath(path);
  // Only the outline gets a fold line, from the notch at (11, 13) to the nose at (21.5, 2.5); on
  // the solid shape it would have the same colour as the fill.
  if (!filled) p.drawLine(QPointF(11.0, 13.0), QPointF(21.5, 2.5));
}

void phoneBody(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2.5, 2.5);
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(10.5, 5), QPointF(13.5, 5));
}

void iphone(QPainter& p, const QColor& c) {
  phoneBody(p, c);
}

void iphoneSlash(QPainter& p, const QColor& c) {
  phoneBody(p, c);
  p.setPen(QPen(c, 2.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4, 3), QPointF(20, 21));
}

void iphoneWaves(QPainter& p, const QColor& c) {
  // Shrinks the phone to 80 percent about the grid's centre: its left edge moves from 7 to 12 - 5
  // * 0.8 = 8 and its right edge from 17 to 16. The restore brings back the full grid for the
  // arcs.
  p.save();
  p.translate(12, 12);
  p.scale(0.8, 0.8);
  p.translate(-12, -12);
  phoneBody(p, c);
  p.restore();
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  for (const double r : {3.5, 6.5}) {
    p.drawArc(QRectF(4 - r, 12 - r, 2 * r, 2 * r), 135 * 16, 90 * 16);
    p.drawArc(QRectF(20 - r, 12 - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
  }
}

void triangle(QPainter& p, const QColor& c) {
  QPainterPath path;
  path.moveTo(12, 2.5);
  path.lineTo(22, 20.5);
  path.lineTo(2, 20.5);
  path.closeSubpath();
  p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(c);
  p.drawPath(path);
  // The mark is cut out of the fill.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // Clear mode erases whatever the pen covers, so the pen's colour does not matter, but the target
  // needs an alpha channel for the hole to show.
  p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(12, 8.5), QPointF(12, 14));
  p.drawPoint(QPointF(12, 17.5));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void shippingbox(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const QPolygonF outline({{12, 2.5}, {21, 7}, {21, 17}, {12, 21.5}, {3, 17}, {3, 7}});
  p.drawPolygon(outline);
  p.drawPolyline(QPolygonF({{3, 7}, {12, 11.5}, {21, 7}}));
  p.drawLine(QPointF(12, 11.5), QPointF(12, 21.5));
  // Joins the midpoints of two opposite edges of the top face: (3, 7) to (12, 2.5) gives (7.5,
  // 4.75), and (12, 11.5) to (21, 7) gives (16.5, 9.25).
  p.drawLine(QPointF(7.5, 4.75), QPointF(16.5, 9.25));
}

void personalhotspot(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 2.0));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2.5, 6.5, 11, 11));
  p.drawEllipse(QRectF(10.5, 6.5, 11, 11));
}

void stopFill(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(5, 5, 14, 14), 2, 2);
}

void playFill(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(c);
  p.drawPolygon(QPolygonF({{7, 4}, {20, 12}, {7, 20}}));
}

void hourglass(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(5.5, 3), QPointF(18.5, 3));
  p.drawLine(QPointF(5.5, 21), QPointF(18.5, 21));
  p.drawPolyline(QPolygonF({{7, 3}, {7, 6}, {12, 12}, {7, 18}, {7, 21}}));
  p.drawPolyline(QPolygonF({{17, 3}, {17, 6}, {12, 12}, {17, 18}, {17, 21}}));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(QPolygonF({{8.5, 19.5}, {12, 15.5}, {15.5, 19.5}}));
}

// The diagnostics' state marks: a ring, and filled discs with the mark cut out.
void circle(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(3, 3, 18, 18));
}

void minusCircle(QPainter& p, const QColor& c) {
  circle(p, c);
  p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(8, 12), QPointF(16, 12));
}

// Each mark is an open polyline, so a check is one mark of three points while a cross needs two
// marks; a single one would also draw the stroke between its arms.
void filledDisc(QPainter& p, const QColor& c, std::initializer_list<QPolygonF> marks) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  for (const QPolygonF& mark : marks) p.drawPolyline(mark);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void checkmarkCircleFill(QPainter& p, const QColor& c) {
  filledDisc(p, c, {QPolygonF({{7.5, 12.5}, {10.5, 15.5}, {16.5, 8.5}})});
}

void xmarkCircleFill(QPainter& p, const QColor& c) {
  filledDisc(p, c,
             {QPolygonF({QPointF(8.5, 8.5), QPointF(15.5, 15.5)}),
              QPolygonF({QPointF(15.5, 8.5), QPointF(8.5, 15.5)})});
}

struct SymbolEntry {
  Painter draw;
  const char* freedesktop;
};

const std::map<std::string, SymbolEntry>& symbols() {
  // Built once, on first use, and then shared. The planes are wrapped in lambdas because a Painter
  // has no parameter for the filled flag; without captures they still convert to plain function
  // pointers.
  static const std::map<std::string, SymbolEntry> table = {
      {"paperplane", {[](QPainter& p, const QColor& c) { paperplane(p, c, false); }, ""}},
      {"paperplane.fill", {[](QPainter& p, const QColor& c) { paperplane(p, c, true); }, ""}},
      {"shippingbox", {shippingbox, "package-x-generic"}},
      {"iphone", {iphone, "phone"}},
      {"iphone.slash", {iphoneSlash, ""}},
      {"iphone.radiowaves.left.and.right", {iphoneWaves, ""}},
      {"exclamationmark.triangle.fill", {triangle, "dialog-warning"}},
      {"personalhotspot", {personalhotspot, "network-wireless"}},
      {"stop.fill", {stopFill, "media-playback-stop"}},
      {"play.fill", {playFill, "media-playback-start"}},
      {"hourglass", {hourglass, ""}},
      {"circle", {circle, ""}},
      {"minus.circle", {minusCircle, ""}},
      {"checkmark.circle.fill", {checkmarkCircleFill, ""}},
      {"xmark.circle.fill", {xmarkCircleFill, ""}},
  };
  return table;
}

}  // namespace

const char* freedesktopIconName(const std::string& symbol) {
  const auto it = symbols().find(symbol);
  return it == symbols().end() ? "" : it->second.freedesktop;
}

QPixmap drawnSymbol(const std::string& symbol, const QColor& colour, int pixels,
                    qreal devicePixelRatio) {
  const auto it = symbols().find(symbol);
  if (it == symbols().end() || pixels <= 0) return {};
  // The pixmap is sized in device pixels, while the painter works in logical ones. For 16 pixels
  // at ratio 2 it is 32 by 32: the scale maps 24 units to 16 logical pixels, and the ratio doubles
  // those. The ratio has to be set before the painter starts.
  QPixmap pixmap(QSize(pixels, pixels) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(pixels / 24.0, pixels / 24.0);
  it->second.draw(painter, colour);
  return pixmap;
}

// A theme icon comes back as the theme has it, so colour and pixels affect only the drawn one. An
// unknown symbol yields empty pixmaps, which addPixmap ignores, so the result is a null icon.
QIcon symbolIcon(const std::string& symbol, const QColor& colour, int pixels, bool preferTheme) {
  const char* themeName = freedesktopIconName(symbol);
  if (preferTheme && *themeName != '\0' && QIcon::hasThemeIcon(QString::fromLatin1(themeName))) {
    return QIcon::fromTheme(QString::fromLatin1(themeName));
  }
  QIcon icon;
  for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(drawnSymbol(symbol, colour, pixels, ratio));
  return icon;
}

QIcon trayIcon(const std::string& symbol) {
  QIcon icon;
  // Trays ask for sizes from 16 to 48 pixels; a light plane with a dark rim
  // reads on dark and light panels alike.
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    // The dark copy goes first and the light one 0.6 units higher, so a dark edge stays visible
    // underneath. The shift is in grid units: 0.4 pixels at size 16 and 1.2 at 48. Names other
    // than paperplane.fill give the outline.
    paperplane(painter, QColor(0, 0, 0, 110), symbol == "paperplane.fill");
    painter.translate(0, -0.6);
    paperplane(painter, QColor(245, 245, 245), symbol == "paperplane.fill");
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace velmora
