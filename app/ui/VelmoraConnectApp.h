#pragma once
// VelmoraConnectApp: the tray program. Its construction writes the start banner,
// creates the daemon client (whose status poll starts at once) and then the one
// AppModel, and puts the tray icon up. GUI thread only.
#include <functional>
#include <memory>

class QApplication;

namespace velmora {

class AppModel;
struct AppModelEnvironment;
class MainQueue;
class MenuBarScene;

class VelmoraConnectApp {
 public:
  // The diagnostics window, a library of its own over this one.
  struct Diagnostics {
    // Once, after the daemon client exists and before the first show.
    std::function<void(const std::shared_ptr<MainQueue>&)> configure;
    // "Diagnose…".
    std::function<void(const std::shared_ptr<AppModel>&)> show;
  };

  // What the program adds to the model's environment before the model is built (the
  // stall watchdog, a library of its own over the model).
  using ModelSetup = std::function<void(AppModelEnvironment& environment)>;

  explicit VelmoraConnectApp(QApplication& app, Diagnostics diagnostics = {},
                             ModelSetup modelSetup = {});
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
