#pragma once
// The panel's pictures by their symbol names ("iphone", "play.fill", ...): the
// desktop icon theme's picture where the theme has the matching freedesktop icon,
// otherwise one we draw, in the given colour.
#include <string>

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace velmora {

// The freedesktop icon name that stands for a symbol, "" when none does.
const char* freedesktopIconName(const std::string& symbol);
// Our own picture of a symbol; an empty pixmap for an unknown name.
QPixmap drawnSymbol(const std::string& symbol, const QColor& colour, int pixels,
                    qreal devicePixelRatio = 1.0);
// The theme's icon where there is one (and `preferTheme`), else the drawn one.
QIcon symbolIcon(const std::string& symbol, const QColor& colour, int pixels,
                 bool preferTheme = true);
// The tray icon: our paper plane, outlined or filled.
QIcon trayIcon(const std::string& symbol);

}  // namespace velmora
