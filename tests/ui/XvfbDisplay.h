#pragma once
// An Xvfb server for the program tests: it picks a free display number itself
// (-displayfd), so tests never race for one.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Process.h"

namespace velmora::uitest {

std::string readTextFile(const std::filesystem::path& path);

// Whether another client holds the pointer grabbed on `display` (a popup does while it is
// open, and until its program has let go after hiding it); asked by trying to grab it.
bool pointerGrabbed(const std::string& display);

// The value of `window`'s property `name` (WM_NAME, _NET_WM_NAME, ...) on `display`, as the
// window manager reads it; none when the window has no such property.
std::optional<std::string> windowProperty(const std::string& display, unsigned window,
                                          const std::string& name);

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `geometry` ("1280x800x24") and waits until it
  // accepts clients; none (with `error` set) when it does not start.
  static std::optional<XvfbDisplay> start(const std::filesystem::path& workDir,
                                          const std::string& geometry, std::string* error);
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // Points a QApplication this process makes next at this server: DISPLAY, the xcb
  // platform, and no session bus (so no desktop service answers in the test's place).
  void useForQt() const;

 private:
  XvfbDisplay(ChildProcess server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  ChildProcess server_;
  std::string name_;
};

}  // namespace velmora::uitest
