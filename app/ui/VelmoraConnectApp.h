#pragma once
// VelmoraConnectApp: the tray program. Its construction writes the start banner,
// creates the daemon client (whose status poll starts at once) and then the one
// AppModel, and puts the tray icon up. GUI thread only.
#include <memory>

class QApplication;

namespace velmora {

class AppModel;
class MenuBarScene;

class VelmoraConnectApp {
 public:
  explicit VelmoraConnectApp(QApplication& app);
  ~VelmoraConnectApp();
  VelmoraConnectApp(const VelmoraConnectApp&) = delete;
  VelmoraConnectApp& operator=(const VelmoraConnectApp&) = delete;

  // Runs the event loop until the application quits; the exit status.
  int run();

  AppModel& model();
  MenuBarScene& scene();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
