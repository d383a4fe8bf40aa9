/*
 * Starts an Xvfb server for a test and answers questions about an X display over xcb.
 * XvfbDisplay::start launches the server, polls its output file through readTextFile until a
 * display number appears, then polls with real connections until one gets in. The object it
 * returns holds the server process and the display name; useForQt puts that name into the
 * environment. The two query functions share no state with it: each opens its own connection to
 * the display it is given and closes it on return.
 */
#include "tests/ui/XvfbDisplay.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/Wait.h"

namespace velmora::uitest {

// A file that is missing or can't be opened reads as an empty string, so callers can poll a file
// that another process has yet to create.
std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool pointerGrabbed(const std::string& display) {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get())) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  const std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> reply(
      xcb_grab_pointer_reply(
          connection.get(),
          xcb_grab_pointer(connection.get(), 0, screen->root, 0, XCB_GRAB_MODE_ASYNC,
                           XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
          nullptr),
      &std::free);
  if (!reply) return false;
  // Success means nobody held the pointer, but now this connection does. The ungrab gives it back,
  // and the flush is needed because xcb only buffers a request that awaits no reply.
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_pointer(connection.get(), XCB_CURRENT_TIME);
    xcb_flush(connection.get());
    return false;
  }
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

std::optional<std::string> windowProperty(const std::string& display, unsigned window,
                                          const std::string& name) {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection.get(),
                            xcb_intern_atom(connection.get(), 1,
                                            static_cast<std::uint16_t>(name.size()), name.data()),
                            nullptr),
      &std::free);
  // The 1 passed to xcb_intern_atom means only-if-exists: a name no client has interned yields
  // XCB_ATOM_NONE instead of a new atom, and no window can have that property.
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  // Any type: WM_NAME is a STRING, _NET_WM_NAME a UTF8_STRING; titles fit in 4 KiB.
  const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
      xcb_get_property_reply(connection.get(),
                             xcb_get_property(connection.get(), 0, window, atom->atom,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                             nullptr),
      &std::free);
  // The length limit above counts 32-bit units, so 1024 is 4096 bytes. Type NONE means the window
  // lacks the property; one that exists but is empty comes back as an empty string.
  if (!property || property->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(property.get()));
  // The value has no terminating NUL, so its length must be passed along.
  return std::string(bytes,
                     static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
}

void XvfbDisplay::useForQt() const {
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

std::optional<XvfbDisplay> XvfbDisplay::start(const std::filesystem::path& workDir,
                                              const std::string& geometry, std::string* error) {
  const auto xvfb = findExecutable({"/usr/bin/Xvfb"});
  if (!xvfb) {
    // QtOnXvfb::xvfbMissing compares against this exact text to decide on a skip, so the two must
    // change together.
    if (error) *error = "Xvfb is not installed";
    return std::nullopt;
  }
  const auto out = workDir / "xvfb.out";
  // -noreset: by default the server resets whenever its last client leaves, and refuses
  // clients while it does; the tests' short-lived X tools are often the last client.
  auto server = ChildProcess::start(
      {*xvfb, "-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"},
      out.string(), error);
  if (!server) return std::nullopt;
  // Xvfb writes the number it took on a line of its own once it accepts clients;
  // its warnings (a display number another server holds, say) share the file.
  const auto displayNumber = [&out]() -> std::optional<std::string> {
    std::istringstream lines(readTextFile(out));
    for (std::string line; std::getline(lines, line);) {
      // A line that ended at end of file has no line feed yet and may be half written. With "1" in
      // the file so far nothing is returned; once it holds "12" and a line feed, the result is
      // "12".
      if (!lines.eof() && !line.empty() &&
          line.find_first_not_of("0123456789") == std::string::npos) {
        return line;
      }
    }
    return std::nullopt;
  };
  std::optional<std::string> number;
  testsupport::waitUntil([&] { return (number = displayNumber()) || !server->running(); },
                         std::chrono::seconds(20), std::chrono::milliseconds(20));
  // The wait also ends when the server exits, so the number, not the wait's result, tells whether
  // a display was taken.
  if (!number) {
    if (error) *error = "Xvfb took no display: " + readTextFile(out);
    return std::nullopt;
  }
  // Up once a client gets in.
  const std::string name = ":" + *number;
  // Each try is a client that connects and leaves at once, often the server's only one, which
  // -noreset makes harmless.
  const auto accepts = [&name] {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(name.c_str(), nullptr), &xcb_disconnect);
    return xcb_connection_has_error(connection.get()) == 0;
  };
  if (!testsupport::waitUntil(accepts, std::chrono::seconds(20), std::chrono::milliseconds(20))) {
    if (error) *error = "Xvfb on " + name + " accepts no client: " + readTextFile(out);
    return std::nullopt;
  }
  return XvfbDisplay(std::move(*server), name);
}

}  // namespace velmora::uitest
