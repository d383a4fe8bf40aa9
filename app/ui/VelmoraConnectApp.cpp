/*
 * Wires the program together and runs it. The constructor builds a chain of parts that take
 * earlier ones: the main queue, the daemon client, the model, the menu source and the scene, which
 * it starts last. run() then blocks in the event loop.
 */
#include "app/ui/VelmoraConnectApp.h"

#include <QApplication>

#include "app/connection/AppModel.h"
#include "app/connection/daemon/DaemonTunnelController.h"
#include "app/connection/log/AppLog.h"
#include "app/connection/log/LogFile.h"
#include "app/ui/AppModelMenuSource.h"
#include "app/ui/ApplicationSetup.h"
#include "app/ui/MenuBarScene.h"
#include "app/ui/QtMainQueue.h"
#include "app/ui/TerminationSignals.h"
#include "platform/UserDefaults.h"

namespace velmora {

// Members are destroyed in reverse order, so the scene goes before the source it was given by
// reference.
struct VelmoraConnectApp::Impl {
  QApplication& app;
  std::shared_ptr<MainQueue> mainQueue;
  std::shared_ptr<DaemonTunnelController> daemon;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<AppModelMenuSource> source;
  std::unique_ptr<MenuBarScene> scene;
  std::unique_ptr<TerminationSignals> terminationSignals;
  bool willTerminatePosted = false;

  explicit Impl(QApplication& a) : app(a) {}

  // Every way out passes here once: the quit item, a closed window, a signal.
  void willTerminate() {
    // On a normal quit aboutToQuit gets here first and run() calls again after exec() returns; the
    // flag makes the second call do nothing.
    if (willTerminatePosted) return;
    willTerminatePosted = true;
    postApplicationWillTerminate();
    LogFile::flush();
  }
};

VelmoraConnectApp::VelmoraConnectApp(QApplication& app, Diagnostics diagnostics,
                                     ModelSetup modelSetup)
    : impl_(std::make_unique<Impl>(app)) {
  Impl& d = *impl_;
  configureApplication(app);
  // The banner comes first, ahead of anything the daemon client or the model logs.
  logStartupBanner();
  // Before anything reads the settings, so that a problem with their file is in the log.
  UserDefaults::setStandardLog([](const std::string& line) { appLog(line); });
  d.mainQueue = makeQtMainQueue();
  d.daemon = DaemonTunnelController::makeShared(d.mainQueue);
  auto environment = AppModelEnvironment::standard(d.mainQueue);
  // Must come before create(), which the environment is moved into.
  if (modelSetup) modelSetup(environment);
  d.model = AppModel::create(std::move(environment));
  d.source = std::make_unique<AppModelMenuSource>(d.model, d.daemon);

  if (diagnostics.configure) diagnostics.configure(d.mainQueue);

  MenuBarScene::Hooks hooks;
  if (diagnostics.show) {
    hooks.openDiagnostics = [show = std::move(diagnostics.show), model = d.model] { show(model); };
  }
  d.scene = std::make_unique<MenuBarScene>(*d.source, std::move(hooks));
  // The lambda holds this object's pointer, so the object must still exist when the application
  // quits.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [this] { impl_->willTerminate(); });
  // A signal only asks the loop to quit, so it leaves through aboutToQuit and willTerminate() like
  // the other exits.
  d.terminationSignals =
      std::make_unique<TerminationSignals>([](int) { QCoreApplication::quit(); });
  d.scene->start();
}

VelmoraConnectApp::~VelmoraConnectApp() = default;

int VelmoraConnectApp::run() {
  const int status = QApplication::exec();
  impl_->willTerminate();
  return status;
}

AppModel& VelmoraConnectApp::model() {
  return *impl_->model;
}
MenuBarScene& VelmoraConnectApp::scene() {
  return *impl_->scene;
}

}  // namespace velmora
