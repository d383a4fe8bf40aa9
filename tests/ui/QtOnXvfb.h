#pragma once
// QtOnXvfb: a QApplication on a private Xvfb server for one test, made in this order:
// the server, Qt pointed at it (XvfbDisplay::useForQt), the application; undone in
// reverse. GUI thread of the test.
#include <QApplication>

#include <optional>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/ui/XvfbDisplay.h"

namespace velmora::uitest {

class QtOnXvfb {
 public:
  // `program` is the name the application and the window manager see.
  explicit QtOnXvfb(std::string program) : program_(std::move(program)) {
    display_ = XvfbDisplay::start(dir_.path(), "1280x800x24", &error_);
    if (!display_) return;
    display_->useForQt();
    argv_[0] = program_.data();
    app_.emplace(argc_, argv_);
  }
  QtOnXvfb(const QtOnXvfb&) = delete;
  QtOnXvfb& operator=(const QtOnXvfb&) = delete;

  // True when the test has to skip: this machine has no Xvfb.
  bool xvfbMissing() const { return !display_ && error_ == "Xvfb is not installed"; }
  // Why there is no application.
  const std::string& error() const { return error_; }
  // None when the server did not start.
  QApplication* app() { return app_ ? &*app_ : nullptr; }
  const XvfbDisplay& display() const { return *display_; }

 private:
  const testsupport::TempDir dir_;
  std::string error_;
  std::optional<XvfbDisplay> display_;
  std::string program_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::optional<QApplication> app_;
};

}  // namespace velmora::uitest
