#pragma once
// The application object's settings: its names, and that it keeps running with
// no window open (the tray icon is its user interface).
class QApplication;

namespace velmora {

void configureApplication(QApplication& app);

}  // namespace velmora
